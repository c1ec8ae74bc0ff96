// The program's small files on a POSIX system: opened without waiting,
// checked to be regular files before a byte moves, read within a bound.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/os.h"

namespace tessaryn::os {
namespace {

// A descriptor of the regular file at `path`, or -1. O_NONBLOCK keeps a FIFO
// without a peer from holding the open (for reading it opens at once, for
// writing it fails), O_NOCTTY keeps a terminal from becoming ours; what is not
// a regular file is closed again before anything is read or written.
int open_regular(const std::filesystem::path& path, int flags, struct stat& st) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat st{};
  const int fd = open_regular(path, O_RDONLY, st);
  if (fd < 0) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::nullopt;
  }
  // Read to the end, or one byte past the bound: a file that grows while it is
  // read, or one whose size says nothing (as under /proc), still shows it.
  std::string content(max_bytes + 1, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || got > max_bytes) return std::nullopt;
  content.resize(got);
  return content;
}

bool append_to_regular_file(const std::filesystem::path& path, std::string_view bytes) {
  struct stat st{};
  const int fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, st);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool failed = false;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) failed = true;
  return !failed;
}

}  // namespace tessaryn::os
