// What the linux facade's files share: what a failing facade call leaves as
// the calling thread's last error, and the Windows error code for an errno
// value.
#pragma once

#include <cstdint>

#include "platform/os.h"

namespace tessaryn::os::linux_facade {

// Sets the calling thread's last error and gives back `value`, the call's
// failure value.
template <class T>
T fail_with(std::uint32_t code, T value) {
  set_last_error(code);
  return value;
}

std::uint32_t errno_to_code(int e);

}  // namespace tessaryn::os::linux_facade
