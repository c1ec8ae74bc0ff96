// Internal to the headless backend: the fake desktop's state under one lock,
// the helpers its parts share, and the backend class the framework drives.
// Its members are defined by concern, in the files named beside each group.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/backend.h"
#include "platform/headless/desktop.h"
#include "platform/headless/locked_fields.h"
#include "platform/headless/native_windows.h"

namespace tessaryn::headless {

using fw::NativeWindowId;

struct Record {
  WindowState state;
  fw::WindowCallbacks callbacks;  // main thread only
};

// All desktop state under one lock. Callbacks into the framework are always
// made with the lock released.
struct Impl {
  mutable std::mutex mu;
  mutable std::condition_variable changed;

  std::map<NativeWindowId, Record> windows;
  NativeWindowId next_id = 1;
  std::vector<fw::Monitor> monitors;
  std::optional<std::string> monitor_error;
  std::optional<std::string> fail_next;
  std::optional<std::string> fail_next_spawn;
  std::vector<std::string> operation_log;  // "label operation", every window's, in order
  std::map<std::string, PageModel> models;  // "" for every window
  std::vector<MessageBoxRecord> boxes;
  std::vector<SpawnedProcess> spawned;
  std::vector<std::string> opened;

  // The loop.
  std::deque<std::function<void()>> injected;  // page-side work for the main thread
  bool woken = false;
  bool hold_start = false;
  bool waiting_at_start = false;
  bool loop_ended = false;
  std::optional<int> quit_code;

  void notify() {
    changed.notify_all();
    native::wake_loop();
  }

  // Queues work for the main thread; false once the loop has ended.
  bool post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (loop_ended) return false;
      injected.push_back(std::move(fn));
    }
    notify();
    return true;
  }

  Record* live(NativeWindowId id) {
    auto it = windows.find(id);
    return it == windows.end() || it->second.state.destroyed ? nullptr : &it->second;
  }
  Record* live(std::string_view label) {
    Record* found = nullptr;
    for (auto& [id, r] : windows)
      if (r.state.label == label && !r.state.destroyed) found = &r;
    return found;
  }
  const Record* newest(std::string_view label) const {
    const Record* found = nullptr;
    for (const auto& [id, r] : windows)
      if (r.state.label == label && (!found || !r.state.destroyed || found->state.destroyed)) found = &r;
    return found;
  }

  double scale() const { return monitors.empty() ? 1.0 : monitors.front().scale_factor; }
  fw::LogicalSize logical(const fw::Size& s) const {
    if (auto* l = std::get_if<fw::LogicalSize>(&s)) return *l;
    auto p = std::get<fw::PhysicalSize>(s);
    return {p.width / scale(), p.height / scale()};
  }
  fw::LogicalPosition logical(const fw::Position& p) const {
    if (auto* l = std::get_if<fw::LogicalPosition>(&p)) return *l;
    auto ph = std::get<fw::PhysicalPosition>(p);
    return {ph.x / scale(), ph.y / scale()};
  }

  static void clamp(WindowState& w) {
    w.size = fw::clamp_inner_size(w.requested_size.value_or(fw::LogicalSize{800, 600}), w.min_size, w.max_size);
  }
};

// The one desktop (event_loop.cpp).
Impl& impl();

// --- desktop_windows.cpp ---------------------------------------------------
using FocusChanges = std::vector<std::pair<NativeWindowId, bool>>;

// Focus moves to `target` (or away from every window when none). Call with
// the lock held; the windows whose focus changed are returned, to be told.
FocusChanges move_focus_locked(Impl& d, std::optional<NativeWindowId> target);
// Main thread, lock released: the framework hears of focus changes.
void tell_focus(const FocusChanges& changes);
// Main thread: the window goes, and the framework hears of it.
void destroy(NativeWindowId id);
// Main thread: a navigation of the window's main frame, program- or
// page-initiated; whether its handler allowed it.
bool navigate(NativeWindowId id, const std::string& url);

// --- event_loop.cpp --------------------------------------------------------
// True while the main thread has work queued: framework messages or page events.
bool main_thread_busy();

class HeadlessBackend final : public fw::Backend {
 public:
  // event_loop.cpp
  fw::Result<void> init() override;
  int run_loop(fw::LoopHooks hooks) override;
  void quit(int code) override;
  void wake() override;

  // desktop_windows.cpp
  fw::Result<NativeWindowId> create_window(const fw::WindowSpec& spec, fw::WindowCallbacks callbacks) override;
  fw::Result<void> apply(NativeWindowId id, const fw::WindowOp& operation) override;
  bool is_visible(NativeWindowId id) override;
  std::uintptr_t native_handle(NativeWindowId id) override;
  void eval(NativeWindowId id, const std::string& script, std::function<void(std::string)> callback) override;
  void revive_views(const std::vector<NativeWindowId>& gone) override;
  void navigate(NativeWindowId id, const std::string& url) override;

  // desktop_services.cpp
  fw::Result<std::optional<fw::Monitor>> primary_monitor() override;
  fw::WebEngine web_engine() const override;
};

// --- desktop_services.cpp --------------------------------------------------
// The desktop's record of a message box the facade was asked to show.
void record_message_box(std::string text, std::string caption, unsigned flags);

}  // namespace tessaryn::headless
