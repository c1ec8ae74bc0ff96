// A system library opened while the program runs, for code that needs it
// only now and then: linked to the program instead, it and every library it
// needs would be loaded and bound at each start. POSIX systems only.
#pragma once

#include <expected>
#include <string>

namespace tessaryn::base {

class SharedLibrary {
 public:
  // The library by its file name (as "libcurl.so.4"), with its symbols bound
  // at once, or what kept it from loading. It stays loaded until the process
  // ends.
  static std::expected<SharedLibrary, std::string> open(const std::string& file_name);

  // Sets `function` to the library's `name`; false when it has none.
  template <class F>
  bool bind(F*& function, const char* name) const {
    function = reinterpret_cast<F*>(symbol(name));
    return function != nullptr;
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* symbol(const char* name) const;

  void* handle_;
};

}  // namespace tessaryn::base
