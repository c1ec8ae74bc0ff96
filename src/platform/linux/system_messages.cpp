// The facade's errors and messages on linux: the calling thread's last
// error, the system's texts for the codes the facade reports
// (kSystemMessages) and module handles (only the program's own: there are no
// Windows modules here). The message box is in dialogs_and_processes.cpp.
#include <algorithm>
#include <cerrno>
#include <iterator>

#include "base/posix_io.h"
#include "platform/linux/os_desktop.h"

namespace tessaryn::os {
namespace {

thread_local std::uint32_t t_last_error = 0;

constexpr HINSTANCE kExeModule = 0x400000;

}  // namespace

using linux_facade::fail_with;

// The codes the errno mapping gives are the facade's own.
static_assert(base::windows_error_code(ENOENT) == ERROR_FILE_NOT_FOUND);
static_assert(base::windows_error_code(EACCES) == ERROR_ACCESS_DENIED);
static_assert(base::windows_error_code(EPIPE) == ERROR_BROKEN_PIPE);
static_assert(base::windows_error_code(EAGAIN) == ERROR_PIPE_BUSY);
static_assert(base::windows_error_code(ENOMEM) == ERROR_NOT_ENOUGH_MEMORY);
static_assert(base::windows_error_code(EBADF) == ERROR_INVALID_HANDLE);
static_assert(base::windows_error_code(ENOEXEC) == ERROR_BAD_EXE_FORMAT);
static_assert(base::windows_error_code(EINVAL) == ERROR_INVALID_PARAMETER);

std::uint32_t get_last_error() { return t_last_error; }
void set_last_error(std::uint32_t code) { t_last_error = code; }

HINSTANCE get_module_handle(const char16_t* name) {
  if (name == nullptr) return kExeModule;
  return fail_with<HINSTANCE>(ERROR_MOD_NOT_FOUND, 0);  // no Windows modules here
}

std::uint32_t format_message(std::uint32_t flags, HINSTANCE, std::uint32_t message_id, std::uint32_t,
                             char16_t* buffer, std::uint32_t size) {
  const auto* it = std::find_if(std::begin(kSystemMessages), std::end(kSystemMessages),
                                [&](const auto& entry) { return entry.first == message_id; });
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || it == std::end(kSystemMessages))
    return fail_with(ERROR_MR_MID_NOT_FOUND, 0u);
  const std::u16string_view text = it->second;
  if (buffer == nullptr || size <= text.size()) return fail_with(ERROR_INSUFFICIENT_BUFFER, 0u);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = u'\0';
  return static_cast<std::uint32_t>(text.size());
}

}  // namespace tessaryn::os
