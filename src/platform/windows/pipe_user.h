// Who is at the other end of a named pipe. Anyone may create a pipe by a
// given name, so a client checks that the server runs as its own user before
// it sends or believes anything.
#pragma once

// The facade's names first: Win32's headers define some of them as macros.
#include "platform/os.h"

#include <windows.h>

#include <cstddef>
#include <expected>
#include <vector>

namespace tessaryn::os {

// The user a process runs as, as the bytes of its SID.
std::expected<std::vector<std::byte>, OsError> process_user(HANDLE process);

// Succeeds when the server of the client end `pipe` runs as this process's
// user; ERROR_ACCESS_DENIED when it runs as another.
std::expected<void, OsError> check_pipe_server_user(HANDLE pipe);

}  // namespace tessaryn::os
