// The headless OS facade: an in-process fake desktop (see os_desktop.h). Here:
// its state and reset, the main-thread runner, injected failures, the call
// log, the thread's last error, module handles and the system's message
// texts. Windows, input, pipes and the shell are in os_window_records.cpp,
// os_input.cpp, os_pipes.cpp and os_shell.cpp.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/headless/os_desktop_state.h"

namespace tessaryn::headless {

// The system's texts as FormatMessageW gives them, line break included.
const std::map<std::uint32_t, std::u16string>& default_system_messages() {
  // Built once, on the first call, and shared by reference afterwards. State and reset() each take
  // their own copy, so edits made through set_system_message never reach this table.
  static const std::map<std::uint32_t, std::u16string> table = [] {
    std::map<std::uint32_t, std::u16string> texts;
    for (const auto& [id, text] : kSystemMessages) texts.emplace(id, std::u16string(text));
    return texts;
  }();
  return table;
}

// Made on first use, so code that runs during static initialisation can call it whatever the order
// of the source files.
State& state() {
  static State s;
  return s;
}

OsDesktop& os_desktop() {
  static OsDesktop desktop;
  return desktop;
}

// The counters for hook, raw input and pipe handles are left running, so a handle kept from before
// the reset cannot match one given out after it.
void OsDesktop::reset() {
  State& s = state();
  // Declared before the lock so that it is destroyed after it: whatever the old runner captured is
  // released with the mutex free.
  MainThreadRunner old_runner;
  std::lock_guard lock(s.mu);
  old_runner = std::move(s.runner);
  s.windows.clear();
  s.foreground = 0;
  s.hooks.clear();
  s.registrations.clear();
  s.raw_reports.clear();
  s.failures.clear();
  s.system_messages = default_system_messages();
  s.ntdll_messages.clear();
  s.ntdll_loaded = true;
  s.calls.clear();
  s.listeners.clear();
  s.pipes.clear();
  s.shell_executions.clear();
  s.starts_windows_programs = true;
}

void OsDesktop::set_main_thread_runner(MainThreadRunner runner) {
  write_locked(state(), &State::runner, std::move(runner));
}

// Failures queue up in call order and take_failure uses the oldest that matches. With times = 2
// the next two matching calls fail and the third goes through.
void OsDesktop::fail_next(OsFn fn, std::uint32_t code, std::optional<std::intptr_t> selector, int times) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.failures.push_back(Failure{fn, code, selector, times});
}

void OsDesktop::set_system_message(std::uint32_t id, std::u16string text) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.system_messages[id] = std::move(text);
}

void OsDesktop::remove_system_message(std::uint32_t id) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.system_messages.erase(id);
}

// format_message looks here before the system's table, and only for a call that names the NTDLL
// module while that module counts as loaded.
void OsDesktop::set_ntdll_message(std::uint32_t id, std::u16string text) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.ntdll_messages[id] = std::move(text);
}

void OsDesktop::set_ntdll_loaded(bool loaded) { write_locked(state(), &State::ntdll_loaded, loaded); }

std::vector<OsCall> OsDesktop::calls() const { return read_locked(state(), &State::calls); }

std::vector<std::string> OsDesktop::call_names() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::vector<std::string> out;
  for (const OsCall& c : s.calls) out.push_back(c.function);
  return out;
}

void OsDesktop::clear_calls() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.calls.clear();
}

}  // namespace tessaryn::headless

namespace tessaryn::os {

using headless::t_last_error;

std::uint32_t get_last_error() { return t_last_error; }
void set_last_error(std::uint32_t code) { t_last_error = code; }

// A null name means the program itself. The lookup ignores case for ASCII letters, so "ntdll.dll"
// and "NtDll" both match; any other name gives 0 with ERROR_MOD_NOT_FOUND.
HINSTANCE get_module_handle(const char16_t* name) {
  if (name == nullptr) return headless::kExeModule;
  std::u16string folded(name);
  for (char16_t& c : folded)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  auto& s = state();
  std::lock_guard lock(s.mu);
  if ((folded == u"NTDLL.DLL" || folded == u"NTDLL") && s.ntdll_loaded) return headless::kNtdllModule;
  return fail_with<HINSTANCE>(ERROR_MOD_NOT_FOUND, 0);
}

// Returns the text's length without the terminator, or 0 with the reason as the thread's last
// error. The language is logged but does not affect which text is found.
std::uint32_t format_message(std::uint32_t flags, HINSTANCE source, std::uint32_t message_id,
                             std::uint32_t language_id, char16_t* buffer, std::uint32_t size) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("FormatMessageW", {static_cast<std::intptr_t>(flags), static_cast<std::intptr_t>(message_id),
                           static_cast<std::intptr_t>(language_id)});
  if (auto code = s.take_failure(OsFn::FormatMessage)) return fail_with(*code, 0u);
  const std::u16string* text = nullptr;
  if ((flags & FORMAT_MESSAGE_FROM_HMODULE) != 0 && source == headless::kNtdllModule && s.ntdll_loaded) {
    if (auto it = s.ntdll_messages.find(message_id); it != s.ntdll_messages.end()) text = &it->second;
  }
  // Falls back to the system's table when the module had no text, provided the caller set that
  // flag too.
  if (text == nullptr && (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) {
    if (auto it = s.system_messages.find(message_id); it != s.system_messages.end()) text = &it->second;
  }
  if (text == nullptr) return fail_with(ERROR_MR_MID_NOT_FOUND, 0u);
  // The terminator needs a place of its own: a text of 5 units fails with size 5 and fits with
  // size 6, returning 5.
  if (buffer == nullptr || size <= text->size()) return fail_with(ERROR_INSUFFICIENT_BUFFER, 0u);
  std::copy(text->begin(), text->end(), buffer);
  buffer[text->size()] = u'\0';
  return static_cast<std::uint32_t>(text->size());
}

}  // namespace tessaryn::os
