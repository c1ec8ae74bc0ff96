/*
 * Compares the user behind a pipe's server process with this process's own user, as SID bytes
 * copied from each process's token; a step that fails returns its Win32 error, so an unknown user
 * never passes as a match.
 */
#include "platform/windows/pipe_user.h"

namespace tessaryn::os {
namespace {

OsError last_os_error() { return OsError::from_code(static_cast<std::int32_t>(::GetLastError())); }

}  // namespace

std::expected<std::vector<std::byte>, OsError> process_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::unexpected(last_os_error());
  // The first call has no buffer and only reports the size needed: the SID varies in length and
  // lies behind the TOKEN_USER in the same block.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> info(size);
  const bool ok = size != 0 && ::GetTokenInformation(token, TokenUser, info.data(), size, &size);
  // Taken before CloseHandle, which may overwrite the thread's last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return std::unexpected(OsError::from_code(static_cast<std::int32_t>(error)));
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
  const auto* bytes = static_cast<const std::byte*>(sid);
  // The SID points into `info`, which ends with this call, so its bytes are copied out.
  return std::vector<std::byte>(bytes, bytes + ::GetLengthSid(sid));
}

std::expected<void, OsError> check_pipe_server_user(HANDLE pipe) {
  ULONG server_pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &server_pid)) return std::unexpected(last_os_error());
  HANDLE server = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_pid);
  if (!server) return std::unexpected(last_os_error());
  auto theirs = process_user(server);
  ::CloseHandle(server);
  if (!theirs) return std::unexpected(theirs.error());
  auto ours = process_user(::GetCurrentProcess());
  if (!ours) return std::unexpected(ours.error());
  if (*theirs != *ours) return std::unexpected(OsError::from_code(ERROR_ACCESS_DENIED));
  return {};
}

}  // namespace tessaryn::os
