// Setting and clearing the process's environment variables, on linux and on
// Windows (where the C runtime's copy and the system's are kept together).
#pragma once

#include <cstdlib>
#include <string>

namespace tessaryn::testing {

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable
#else
  ::unsetenv(name);
#endif
}

}  // namespace tessaryn::testing
