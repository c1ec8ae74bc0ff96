// The Discord pipe on linux: the client's Unix socket discord-ipc-N, in one
// folder, the first of XDG_RUNTIME_DIR, TMPDIR, TMP and TEMP that is set, else
// /tmp (sandboxed packages in their own folder below it). Only a socket of
// this user's own, with this user's process behind it, is taken: in a shared
// folder such as /tmp anyone may bind the name first. Sockets do not block;
// every wait on one ends at the caller's deadline.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/posix_io.h"
#include "platform/pipe_table.h"

namespace tessaryn::os {
namespace {

using base::OwnedFd;
using base::windows_error_code;

// An open pipe's socket, closed with its last user.
using Sockets = PipeTable<OwnedFd>;

OsError os_error(std::uint32_t code) { return OsError::from_code(static_cast<std::int32_t>(code)); }

// The error of a failed read or write: WAIT_TIMEOUT once the deadline has passed.
OsError transfer_error(const base::IoError& e) {
  return os_error(e.timed_out ? WAIT_TIMEOUT : windows_error_code(e.error));
}

std::shared_ptr<OwnedFd> socket_of(PipeHandle pipe) { return Sockets::instance().find(pipe); }

std::string discord_socket_folder() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  return "/tmp";
}

// Why the file at `path` is not this user's own socket, or nothing.
std::optional<std::uint32_t> not_own_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return windows_error_code(errno);
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
  return std::nullopt;
}

bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == ::geteuid();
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
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::unexpected(os_error(windows_error_code(errno)));
    // A full queue fails at once (EAGAIN): a busy pipe is passed over.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      failed(windows_error_code(errno));
      continue;
    }
    if (!peer_is_this_user(fd.get())) {
      failed(ERROR_ACCESS_DENIED);
      continue;
    }
    return Sockets::instance().add(std::move(fd));
  }
  return std::unexpected(os_error(first));
}

std::expected<std::size_t, OsError> read_pipe(PipeHandle pipe, std::span<std::byte> buffer, PipeDeadline deadline) {
  const auto socket = socket_of(pipe);
  if (!socket) return std::unexpected(os_error(ERROR_INVALID_HANDLE));
  auto got = base::read_some(socket->get(), std::span(reinterpret_cast<char*>(buffer.data()), buffer.size()), deadline);
  if (!got && !got.error().timed_out && got.error().error == ECONNRESET) return 0;  // broken by the other side
  if (!got) return std::unexpected(transfer_error(got.error()));
  return *got;
}

std::expected<std::size_t, OsError> write_pipe(PipeHandle pipe, std::span<const std::byte> bytes,
                                               PipeDeadline deadline) {
  const auto socket = socket_of(pipe);
  if (!socket) return std::unexpected(os_error(ERROR_INVALID_HANDLE));
  auto put =
      base::write_some(socket->get(), std::span(reinterpret_cast<const char*>(bytes.data()), bytes.size()), deadline);
  if (!put) return std::unexpected(transfer_error(put.error()));
  return *put;
}

void close_pipe(PipeHandle pipe) {
  Sockets::instance().remove(pipe);
}

}  // namespace tessaryn::os
