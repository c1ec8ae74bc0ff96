// Small POSIX I/O pieces: a descriptor that closes itself, reads and writes
// that wait on a descriptor no later than one deadline for the whole
// transfer, and the Windows system error code that stands for an errno value
// (the OS facade reports Windows codes). POSIX systems only: the Windows build
// leaves this module out.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

namespace tessaryn::base {

// A file descriptor, closed with its owner; -1 holds none.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes the descriptor now; false when close reports a failure (for a
  // file written to: the data may not have reached it).
  bool close();

 private:
  int fd_ = -1;
};

using IoClock = std::chrono::steady_clock;
// When a read or write gives up waiting.
using IoDeadline = IoClock::time_point;
// A deadline already passed: take what is there, never wait.
inline constexpr IoDeadline kNoWait = IoDeadline::min();
// No deadline (a regular file, which never makes a reader or writer wait).
inline constexpr IoDeadline kNoDeadline = IoDeadline::max();

// Why a read or write stopped.
struct IoError {
  // The descriptor would block and the deadline has passed.
  bool timed_out = false;
  // Otherwise the errno of the call that failed (the transfer or the wait).
  int error = 0;
};
template <class T>
using IoResult = std::expected<T, IoError>;

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or has failed,
// which the next call on it reports; timed out once the deadline has passed.
IoResult<void> wait_ready(int fd, short events, IoDeadline deadline);

// Reads up to buffer.size() bytes, waiting while a non-blocking descriptor
// has none; 0 at the end of data.
IoResult<std::size_t> read_some(int fd, std::span<char> buffer, IoDeadline deadline);
// Writes some of `bytes`, waiting while a non-blocking descriptor takes none;
// how many it took. A socket is written without raising SIGPIPE: a peer that
// has gone gives EPIPE.
IoResult<std::size_t> write_some(int fd, std::span<const char> bytes, IoDeadline deadline);

// Reads until `buffer` is full or the data ends, all before `deadline`; how
// many bytes it holds.
IoResult<std::size_t> read_full(int fd, std::span<char> buffer, IoDeadline deadline);
// Writes all of `bytes` before `deadline`; fewer only when a write took none.
IoResult<std::size_t> write_all(int fd, std::span<const char> bytes, IoDeadline deadline);

// The Windows system error code for an errno value, as the OS facade reports
// it (the names are those of platform/os.h).
constexpr std::uint32_t windows_error_code(int e) {
  switch (e) {
    case ENOENT: case ECONNREFUSED: case ENOTDIR: return 2;  // ERROR_FILE_NOT_FOUND
    case EACCES: case EPERM: return 5;                       // ERROR_ACCESS_DENIED
    case EPIPE: case ECONNRESET: return 109;                 // ERROR_BROKEN_PIPE
    case EAGAIN: case EBUSY: return 231;                     // ERROR_PIPE_BUSY
    case ENOMEM: return 8;                                   // ERROR_NOT_ENOUGH_MEMORY
    case EBADF: return 6;                                    // ERROR_INVALID_HANDLE
    case ENOEXEC: return 193;                                // ERROR_BAD_EXE_FORMAT
    default: return 87;                                      // ERROR_INVALID_PARAMETER
  }
}

}  // namespace tessaryn::base
