/*
 * Moves bytes through file descriptors and bounds the waiting by a deadline. The single-step calls
 * go through transfer, which tries the system call first and polls only when it would block; the
 * full-length ones repeat them through until_done. The deadline is a point in time, so all steps
 * share it. It bounds the polls and not the calls, so it takes effect on non-blocking descriptors.
 */
#include "base/posix_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tessaryn::base {
namespace {

// One read or write: retried when a signal interrupts it, waited for while
// the descriptor would block.
template <class Call>
IoResult<std::size_t> transfer(int fd, short events, IoDeadline deadline, Call call) {
  while (true) {
    const ssize_t n = call();
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError{.error = errno});
    if (auto ready = wait_ready(fd, events, deadline); !ready) return std::unexpected(ready.error());
  }
}

// Steps through `bytes` until all have moved or a step moves none; how many moved.
template <class Bytes, class Step>
IoResult<std::size_t> until_done(Bytes bytes, Step step) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = step(bytes.subspan(done));
    // An error replaces the count, so the caller does not learn how much had already moved.
    if (!n) return n;
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

}  // namespace

void OwnedFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool OwnedFd::close() {
  if (fd_ < 0) return true;
  // Released before closing, so that even after a failed close the destructor does not close the
  // same number again.
  return ::close(release()) == 0;
}

IoResult<void> wait_ready(int fd, short events, IoDeadline deadline) {
  using namespace std::chrono;
  while (true) {
    const auto now = IoClock::now();
    if (now >= deadline) return std::unexpected(IoError{.timed_out = true});
    // Rounded up: 0.3 ms left polls for 1 ms, where 0 would spin until the deadline.
    const auto left = ceil<milliseconds>(deadline - now).count();
    pollfd one{fd, events, 0};
    // The cap keeps the huge remainder of kNoDeadline within an int; after a minute the loop just
    // polls again.
    const int ready = ::poll(&one, 1, static_cast<int>(std::min<decltype(left)>(left, 60'000)));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return std::unexpected(IoError{.error = errno});
  }
}

IoResult<std::size_t> read_some(int fd, std::span<char> buffer, IoDeadline deadline) {
  return transfer(fd, POLLIN, deadline, [&] { return ::read(fd, buffer.data(), buffer.size()); });
}

IoResult<std::size_t> write_some(int fd, std::span<const char> bytes, IoDeadline deadline) {
  // Shared by the retries of this call: once send has reported ENOTSOCK, they go straight to
  // write.
  bool socket = true;
  return transfer(fd, POLLOUT, deadline, [&] {
    if (socket) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0 || errno != ENOTSOCK) return n;
      socket = false;
    }
    return ::write(fd, bytes.data(), bytes.size());
  });
}

IoResult<std::size_t> read_full(int fd, std::span<char> buffer, IoDeadline deadline) {
  return until_done(buffer, [&](std::span<char> rest) { return read_some(fd, rest, deadline); });
}

IoResult<std::size_t> write_all(int fd, std::span<const char> bytes, IoDeadline deadline) {
  return until_done(bytes, [&](std::span<const char> rest) { return write_some(fd, rest, deadline); });
}

}  // namespace tessaryn::base
