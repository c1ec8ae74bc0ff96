// What the program asks of the fake desktop beyond its windows, recorded for
// tests: the primary monitor (configurable, or failing), message boxes, URLs
// opened and programs started (never run; a start can be made to fail).
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/headless/desktop_state.h"

namespace tessaryn::headless {

fw::Result<std::optional<fw::Monitor>> HeadlessBackend::primary_monitor() {
  auto& d = impl();
  std::lock_guard lock(d.mu);
  if (d.monitor_error) return fw::fail(*d.monitor_error);
  if (d.monitors.empty()) return std::optional<fw::Monitor>();
  return std::optional<fw::Monitor>(d.monitors.front());
}

void HeadlessBackend::message_box(std::string_view text, std::string_view caption, unsigned flags) {
  auto& d = impl();
  {
    std::lock_guard lock(d.mu);
    d.boxes.push_back({std::string(text), std::string(caption), flags});
  }
  d.notify();
}

fw::Result<void> HeadlessBackend::open_url(std::string_view url) {
  fw::assert_main_thread();
  auto& d = impl();
  {
    std::lock_guard lock(d.mu);
    d.opened.emplace_back(url);
  }
  d.notify();
  return {};
}

fw::Result<void> HeadlessBackend::spawn_process(const std::string& exe, const std::vector<std::string>& args) {
  fw::assert_main_thread();
  auto& d = impl();
  {
    std::lock_guard lock(d.mu);
    if (d.fail_next_spawn) return fw::fail(*std::exchange(d.fail_next_spawn, std::nullopt));
    d.spawned.push_back({exe, args});
  }
  d.notify();
  return {};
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
