// The headless OS facade's shell: message boxes (logged, then kept in the
// desktop's record of them), programs started through shell_execute
// (recorded, never run), and the process's id.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "platform/headless/desktop_state.h"
#include "platform/headless/os_desktop_state.h"

namespace tessaryn::headless {

void OsDesktop::set_starts_windows_programs(bool starts) {
  write_locked(state(), &State::starts_windows_programs, starts);
}

std::vector<ShellExecution> OsDesktop::shell_executions() const {
  return read_locked(state(), &State::shell_executions);
}

}  // namespace tessaryn::headless

namespace tessaryn::os {

int message_box(HWND owner, const char16_t* text, const char16_t* caption, std::uint32_t type) {
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.log("MessageBoxW", {static_cast<std::intptr_t>(owner), static_cast<std::intptr_t>(type)});
    if (auto code = s.take_failure(OsFn::MessageBox)) return fail_with(*code, 0);
  }
  headless::record_message_box(from_wide_lossy(text ? text : u""), from_wide_lossy(caption ? caption : u""), type);
  return IDOK;
}

std::uint32_t get_current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::intptr_t shell_execute(HWND owner, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                            const char16_t* directory, int show) {
  // A null pointer is stored as an empty string, so a recorded execution does not tell the two
  // apart.
  auto text = [](const char16_t* p) { return p ? std::u16string(p) : std::u16string(); };
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("ShellExecuteW", {static_cast<std::intptr_t>(owner), show});
  // ShellExecuteW reports success by a value above 32, so 2 reads as a failure and the 42 below as
  // a start. A failed call returns before the record is added.
  if (auto code = s.take_failure(OsFn::ShellExecute)) return fail_with<std::intptr_t>(*code, 2);
  s.shell_executions.push_back(headless::ShellExecution{text(verb), text(file), text(parameters), text(directory), show});
  return 42;
}

// Reads the flag that set_starts_windows_programs writes, under the same lock.
bool shell_starts_windows_programs() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.starts_windows_programs;
}

}  // namespace tessaryn::os
