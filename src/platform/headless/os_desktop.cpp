// The headless OS facade: an in-process fake desktop (see os_desktop.h). Here:
// its state and reset, the main-thread runner, injected failures, the call
// log, the thread's last error, module handles and the system's message
// texts. Windows, input, pipes and the shell are in os_windows.cpp,
// os_input.cpp, os_pipes.cpp and os_shell.cpp.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "platform/headless/os_desktop_state.h"

namespace tessaryn::headless {

// The system's texts as FormatMessageW gives them, line break included.
const std::map<std::uint32_t, std::u16string>& default_system_messages() {
  static const std::map<std::uint32_t, std::u16string> table = [] {
    std::map<std::uint32_t, std::u16string> texts;
    for (const auto& [id, text] : kSystemMessages) texts.emplace(id, std::u16string(text));
    return texts;
  }();
  return table;
}

State& state() {
  static State s;
  return s;
}

OsDesktop& os_desktop() {
  static OsDesktop desktop;
  return desktop;
}

void OsDesktop::reset() {
  State& s = state();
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
  State& s = state();
  std::lock_guard lock(s.mu);
  s.runner = std::move(runner);
}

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

void OsDesktop::set_ntdll_message(std::uint32_t id, std::u16string text) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.ntdll_messages[id] = std::move(text);
}

void OsDesktop::set_ntdll_loaded(bool loaded) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.ntdll_loaded = loaded;
}

std::vector<OsCall> OsDesktop::calls() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.calls;
}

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

using headless::fail_with;
using headless::OsFn;
using headless::state;
using headless::t_last_error;

std::uint32_t get_last_error() { return t_last_error; }
void set_last_error(std::uint32_t code) { t_last_error = code; }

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
  if (text == nullptr && (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) {
    if (auto it = s.system_messages.find(message_id); it != s.system_messages.end()) text = &it->second;
  }
  if (text == nullptr) return fail_with(ERROR_MR_MID_NOT_FOUND, 0u);
  if (buffer == nullptr || size <= text->size()) return fail_with(ERROR_INSUFFICIENT_BUFFER, 0u);
  std::copy(text->begin(), text->end(), buffer);
  buffer[text->size()] = u'\0';
  return static_cast<std::uint32_t>(text->size());
}

}  // namespace tessaryn::os

namespace tessaryn::headless {

struct PipeAccess {
  static std::mutex& mu(DiscordPipeEnd& e) { return e.mu_; }
  static std::condition_variable& cv(DiscordPipeEnd& e) { return e.cv_; }
  static std::string& to_program(DiscordPipeEnd& e) { return e.to_program_; }
  static std::string& from_program(DiscordPipeEnd& e) { return e.from_program_; }
  static std::uint64_t& connection(DiscordPipeEnd& e) { return e.connection_; }
  static bool& connected(DiscordPipeEnd& e) { return e.connected_; }
  static int& connections(DiscordPipeEnd& e) { return e.connections_; }
};

std::string DiscordPipeEnd::received() const {
  std::lock_guard lock(mu_);
  return from_program_;
}

bool DiscordPipeEnd::wait_received(std::size_t bytes, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return from_program_.size() >= bytes; });
}

void DiscordPipeEnd::send(std::string_view bytes) {
  std::lock_guard lock(mu_);
  to_program_.append(bytes);
  cv_.notify_all();
}

void DiscordPipeEnd::hang_up() {
  std::lock_guard lock(mu_);
  connected_ = false;
  to_program_.clear();
  cv_.notify_all();
}

bool DiscordPipeEnd::connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

int DiscordPipeEnd::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::shared_ptr<DiscordPipeEnd> OsDesktop::listen_discord_pipe(unsigned index) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto& end = s.listeners[index];
  if (!end) end = std::make_shared<DiscordPipeEnd>();
  return end;
}

void OsDesktop::stop_listening(unsigned index) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.listeners.erase(index);
}

}  // namespace tessaryn::headless

namespace tessaryn::os {

using headless::OsFn;
using headless::state;

using headless::PipeAccess;

std::expected<PipeHandle, OsError> open_discord_pipe(unsigned index) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("OpenDiscordPipe", {static_cast<std::intptr_t>(index)});
  if (auto code = s.take_failure(OsFn::OpenDiscordPipe, index))
    return std::unexpected(OsError::from_code(static_cast<std::int32_t>(*code)));
  auto it = s.listeners.find(index);
  if (it == s.listeners.end()) return std::unexpected(OsError::from_code(ERROR_FILE_NOT_FOUND));
  headless::DiscordPipeEnd& end = *it->second;
  std::lock_guard end_lock(PipeAccess::mu(end));
  if (PipeAccess::connected(end)) return std::unexpected(OsError::from_code(ERROR_PIPE_BUSY));
  PipeAccess::connected(end) = true;
  ++PipeAccess::connections(end);
  const std::uint64_t connection = ++PipeAccess::connection(end);
  const PipeHandle handle = s.next_pipe++;
  s.pipes.emplace(handle, headless::Pipe{it->second, connection});
  return handle;
}

namespace {
// The far end of an open pipe handle, checked under the desktop's lock.
std::optional<headless::Pipe> pipe_of(PipeHandle pipe, std::string name, OsFn fn, std::optional<OsError>& error) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log(std::move(name), {static_cast<std::intptr_t>(pipe)});
  if (auto code = s.take_failure(fn)) {
    error = OsError::from_code(static_cast<std::int32_t>(*code));
    return std::nullopt;
  }
  auto it = s.pipes.find(pipe);
  if (it == s.pipes.end()) {
    error = OsError::from_code(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  return it->second;
}
}  // namespace

std::expected<std::size_t, OsError> read_pipe(PipeHandle pipe, std::span<std::byte> buffer, PipeDeadline deadline) {
  std::optional<OsError> error;
  auto p = pipe_of(pipe, "ReadFile", OsFn::ReadPipe, error);
  if (!p) return std::unexpected(*error);
  headless::DiscordPipeEnd& end = *p->end;
  std::unique_lock lock(PipeAccess::mu(end));
  auto live = [&] { return PipeAccess::connected(end) && PipeAccess::connection(end) == p->connection; };
  if (!PipeAccess::cv(end).wait_until(lock, deadline, [&] {
        return !live() || !PipeAccess::to_program(end).empty() || buffer.empty();
      }))
    return std::unexpected(OsError::from_code(WAIT_TIMEOUT));
  if (!live()) return 0;
  std::string& queued = PipeAccess::to_program(end);
  const std::size_t n = std::min(buffer.size(), queued.size());
  std::memcpy(buffer.data(), queued.data(), n);
  queued.erase(0, n);
  return n;
}

// The fake Discord end takes every byte at once: a write never waits.
std::expected<std::size_t, OsError> write_pipe(PipeHandle pipe, std::span<const std::byte> bytes, PipeDeadline) {
  std::optional<OsError> error;
  auto p = pipe_of(pipe, "WriteFile", OsFn::WritePipe, error);
  if (!p) return std::unexpected(*error);
  headless::DiscordPipeEnd& end = *p->end;
  std::lock_guard lock(PipeAccess::mu(end));
  if (!PipeAccess::connected(end) || PipeAccess::connection(end) != p->connection)
    return std::unexpected(OsError::from_code(ERROR_NO_DATA));
  PipeAccess::from_program(end).append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  PipeAccess::cv(end).notify_all();
  return bytes.size();
}

void close_pipe(PipeHandle pipe) {
  std::shared_ptr<headless::DiscordPipeEnd> end;
  std::uint64_t connection = 0;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.log("CloseHandle", {static_cast<std::intptr_t>(pipe)});
    auto it = s.pipes.find(pipe);
    if (it == s.pipes.end()) return;
    end = it->second.end;
    connection = it->second.connection;
    s.pipes.erase(it);
  }
  std::lock_guard lock(PipeAccess::mu(*end));
  if (PipeAccess::connection(*end) == connection && PipeAccess::connected(*end)) {
    PipeAccess::connected(*end) = false;
    PipeAccess::to_program(*end).clear();
    PipeAccess::cv(*end).notify_all();
  }
}

}  // namespace tessaryn::os

namespace tessaryn::headless {

void OsDesktop::set_starts_windows_programs(bool starts) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.starts_windows_programs = starts;
}

std::vector<ShellExecution> OsDesktop::shell_executions() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.shell_executions;
}

}  // namespace tessaryn::headless

namespace tessaryn::os {

using headless::fail_with;
using headless::OsFn;
using headless::state;

int message_box(HWND owner, const char16_t* text, const char16_t* caption, std::uint32_t type) {
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.log("MessageBoxW", {static_cast<std::intptr_t>(owner), static_cast<std::intptr_t>(type)});
    if (auto code = s.take_failure(OsFn::MessageBox)) return fail_with(*code, 0);
  }
  // The desktop's one record of message boxes is the framework backend's.
  fw::message_box(from_wide_lossy(text ? text : u""), from_wide_lossy(caption ? caption : u""), type);
  return IDOK;
}

std::uint32_t get_current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::intptr_t shell_execute(HWND owner, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                            const char16_t* directory, int show) {
  auto text = [](const char16_t* p) { return p ? std::u16string(p) : std::u16string(); };
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("ShellExecuteW", {static_cast<std::intptr_t>(owner), show});
  if (auto code = s.take_failure(OsFn::ShellExecute)) return fail_with<std::intptr_t>(*code, 2);
  s.shell_executions.push_back(headless::ShellExecution{text(verb), text(file), text(parameters), text(directory), show});
  return 42;
}

bool shell_starts_windows_programs() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.starts_windows_programs;
}

}  // namespace tessaryn::os
