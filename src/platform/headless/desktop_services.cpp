// What the program asks of the fake desktop beyond its windows, recorded for
// tests: the primary monitor (configurable, or failing), message boxes, URLs
// opened and programs started (never run; a start can be made to fail). The
// facade's calls for those, on every system: on Windows too a box is only
// recorded and a program only listed, and an exit ends only the program the
// desktop runs.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/headless/desktop_state.h"
#include "platform/os.h"

namespace tessaryn::headless {

fw::Result<std::optional<fw::Monitor>> HeadlessBackend::primary_monitor() {
  auto& d = impl();
  std::lock_guard lock(d.mu);
  if (d.monitor_error) return fw::fail(*d.monitor_error);
  if (d.monitors.empty()) return std::optional<fw::Monitor>();
  return std::optional<fw::Monitor>(d.monitors.front());
}

// The in-process desktop stands in for the Windows program, whose engine the
// texts name.
fw::WebEngine HeadlessBackend::web_engine() const {
  return {"Microsoft WebView2", "WebView2 Runtime from Microsoft"};
}

void record_message_box(std::string text, std::string caption, unsigned flags) {
  auto& d = impl();
  {
    std::lock_guard lock(d.mu);
    d.boxes.push_back({std::move(text), std::move(caption), flags});
  }
  d.notify();
}

void Desktop::set_monitors(std::vector<fw::Monitor> monitors) {
  auto& d = impl();
  std::lock_guard lock(d.mu);
  d.monitors = std::move(monitors);
}

void Desktop::set_monitor_error(std::optional<std::string> error) {
  auto& d = impl();
  std::lock_guard lock(d.mu);
  d.monitor_error = std::move(error);
}

void Desktop::fail_next_spawn(std::string error) {
  auto& d = impl();
  std::lock_guard lock(d.mu);
  d.fail_next_spawn = std::move(error);
}

std::vector<MessageBoxRecord> Desktop::message_boxes() const { return read_locked(impl(), &Impl::boxes); }

std::vector<SpawnedProcess> Desktop::spawned_processes() const { return read_locked(impl(), &Impl::spawned); }

std::vector<std::string> Desktop::opened_urls() const { return read_locked(impl(), &Impl::opened); }

}  // namespace tessaryn::headless

namespace tessaryn::os {

std::expected<void, std::string> open_url(std::string_view url) {
  fw::assert_main_thread();
  auto& d = headless::impl();
  {
    std::lock_guard lock(d.mu);
    d.opened.emplace_back(url);
  }
  d.notify();
  return {};
}

std::expected<void, std::string> spawn_process(const std::string& exe, const std::vector<std::string>& args) {
  fw::assert_main_thread();
  auto& d = headless::impl();
  {
    std::lock_guard lock(d.mu);
    if (d.fail_next_spawn) return std::unexpected(*std::exchange(d.fail_next_spawn, std::nullopt));
    d.spawned.push_back({exe, args});
  }
  d.notify();
  return {};
}

void release_free_memory() {}

void exit_process(int code) {
  // Off the main thread the loop is told to end with the code too.
  if (!fw::is_main_thread()) {
    auto& d = headless::impl();
    {
      std::lock_guard lock(d.mu);
      if (!d.quit_code) d.quit_code = code;
    }
    d.notify();
  }
  throw fw::ProcessExit{code};
}

}  // namespace tessaryn::os
