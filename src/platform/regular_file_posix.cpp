// The program's small files on a POSIX system: opened without waiting,
// checked to be regular files before a byte moves, read within a bound.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "base/posix_io.h"
#include "platform/os.h"

namespace tessaryn::os {
namespace {

using base::OwnedFd;

// The regular file at `path`, or none. O_NONBLOCK keeps a FIFO without a peer
// from holding the open (for reading it opens at once, for writing it fails),
// O_NOCTTY keeps a terminal from becoming ours; what is not a regular file is
// closed again before anything is read or written.
OwnedFd open_regular(const std::filesystem::path& path, int flags, struct stat& st) {
  OwnedFd fd;
  do {
    fd.reset(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  } while (!fd.valid() && errno == EINTR);
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

}  // namespace

std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat st{};
  const OwnedFd fd = open_regular(path, O_RDONLY, st);
  if (!fd.valid()) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::nullopt;
  // Read to the end, or one byte past the bound: a file that grows while it is
  // read, or one whose size says nothing (as under /proc), still shows it. A
  // regular file never makes its reader wait.
  std::string content(max_bytes + 1, '\0');
  const auto got = base::read_full(fd.get(), content, base::kNoDeadline);
  if (!got || *got > max_bytes) return std::nullopt;
  content.resize(*got);
  return content;
}

bool append_to_regular_file(const std::filesystem::path& path, std::string_view bytes) {
  struct stat st{};
  OwnedFd fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, st);
  if (!fd.valid()) return false;
  const auto done = base::write_all(fd.get(), bytes, base::kNoDeadline);
  const bool closed = fd.close();
  return done && *done == bytes.size() && closed;
}

}  // namespace tessaryn::os
