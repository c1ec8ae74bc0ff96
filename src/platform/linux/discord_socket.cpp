// The Discord pipe on linux: the client's Unix socket discord-ipc-N, in one
// folder, the first of XDG_RUNTIME_DIR, TMPDIR, TMP and TEMP that is set, else
// /tmp (sandboxed packages in their own folder below it). Only a socket of
// this user's own, with this user's process behind it, is taken: in a shared
// folder such as /tmp anyone may bind the name first. Sockets do not block;
// every wait on one ends at the caller's deadline.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/os_desktop.h"
#include "platform/pipe_table.h"

namespace tessaryn::os {

using linux_facade::errno_to_code;

namespace {

// An open pipe's socket, closed with its last user.
struct Socket {
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { ::close(fd); }
  int fd;
};

using Sockets = PipeTable<Socket>;

OsError os_error(std::uint32_t code) { return OsError::from_code(static_cast<std::int32_t>(code)); }

// The error of a failed read or write.
OsError transfer_error(int e) { return os_error(errno_to_code(e)); }

std::shared_ptr<Socket> socket_of(PipeHandle pipe) { return Sockets::instance().find(pipe); }

std::string discord_socket_folder() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  return "/tmp";
}

// Why the file at `path` is not this user's own socket, or nothing.
std::optional<std::uint32_t> not_own_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_to_code(errno);
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
  return std::nullopt;
}

bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == ::geteuid();
}

// Waits until the socket is ready for `events` (or has failed, which the
// next call reports); WAIT_TIMEOUT once the deadline has passed.
std::optional<OsError> wait_ready(int fd, short events, PipeDeadline deadline) {
  using namespace std::chrono;
  while (true) {
    const auto now = steady_clock::now();
    if (now >= deadline) return os_error(WAIT_TIMEOUT);
    const auto left = ceil<milliseconds>(deadline - now).count();
    pollfd one{fd, events, 0};
    const int ready = ::poll(&one, 1, static_cast<int>(std::min<decltype(left)>(left, 60'000)));
    if (ready > 0) return std::nullopt;
    if (ready < 0 && errno != EINTR) return transfer_error(errno);
  }
}

}  // namespace

std::expected<PipeHandle, OsError> open_discord_pipe(unsigned index) {
  if (index > 9) return std::unexpected(os_error(ERROR_INVALID_PARAMETER));
  const std::string folder = discord_socket_folder();
  const std::string name = "discord-ipc-" + std::to_string(index);
  // The error of the first name that is there at all.
  std::uint32_t first = ERROR_FILE_NOT_FOUND;
  auto failed = [&first](std::uint32_t code) {
    if (first == ERROR_FILE_NOT_FOUND) first = code;
  };
  for (const char* sub : {"", "app/com.discordapp.Discord/", "snap.discord/"}) {
    const std::string path = folder + "/" + sub + name;
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) continue;
    if (auto refused = not_own_socket(path)) {
      failed(*refused);
      continue;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(transfer_error(errno));
    // A full queue fails at once (EAGAIN): a busy pipe is passed over.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      failed(errno_to_code(errno));
      ::close(fd);
      continue;
    }
    if (!peer_is_this_user(fd)) {
      failed(ERROR_ACCESS_DENIED);
      ::close(fd);
      continue;
    }
    return Sockets::instance().add(fd);
  }
  return std::unexpected(os_error(first));
}

std::expected<std::size_t, OsError> read_pipe(PipeHandle pipe, std::span<std::byte> buffer, PipeDeadline deadline) {
  const auto socket = socket_of(pipe);
  if (!socket) return std::unexpected(os_error(ERROR_INVALID_HANDLE));
  while (true) {
    ssize_t n = ::recv(socket->fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return 0;  // broken by the other side
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(transfer_error(errno));
    if (auto failed = wait_ready(socket->fd, POLLIN, deadline)) return std::unexpected(*failed);
  }
}

std::expected<std::size_t, OsError> write_pipe(PipeHandle pipe, std::span<const std::byte> bytes,
                                               PipeDeadline deadline) {
  const auto socket = socket_of(pipe);
  if (!socket) return std::unexpected(os_error(ERROR_INVALID_HANDLE));
  while (true) {
    ssize_t n = ::send(socket->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(transfer_error(errno));
    if (auto failed = wait_ready(socket->fd, POLLOUT, deadline)) return std::unexpected(*failed);
  }
}

void close_pipe(PipeHandle pipe) {
  Sockets::instance().remove(pipe);
}

}  // namespace tessaryn::os
