// The system's random source on Linux: the kernel's generator (getrandom),
// which waits only until it has been seeded once after boot.
#include <sys/random.h>

#include <cerrno>

#include "base/posix_io.h"
#include "platform/os.h"

namespace tessaryn::os {

std::expected<void, OsError> system_random(std::span<std::byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_code(static_cast<std::int32_t>(base::windows_error_code(errno))));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tessaryn::os
