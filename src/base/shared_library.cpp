/*
 * Loads a shared library with its symbols resolved at once and kept out of the global scope,
 * passing on dlerror's text when that fails.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

namespace tessaryn::base {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& file_name) {
  if (void* handle = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL)) return SharedLibrary(handle);
  const char* why = ::dlerror();
  return std::unexpected(why ? std::string(why) : file_name + ": cannot be loaded");
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace tessaryn::base
