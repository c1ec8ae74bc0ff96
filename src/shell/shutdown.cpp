/*
 * Reacts to focus changes and close requests of the main window, and takes the process down in
 * order. A focus loss leaves its time in an atomic that the next focus gain compares with the
 * clock. A close request leads to shutdown_app, whose quitting flag makes the sequence run once
 * and lets later close requests through.
 */
#include "shell/shutdown.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "overlays/hud_hide.h"

namespace tessaryn::shell {
namespace {

std::atomic<bool> APP_QUITTING{false};
// Whole seconds since the epoch of the main window's last focus loss; 0 when
// it never lost the focus (or the clock read before the epoch then).
std::atomic<std::uint64_t> MAIN_BLUR_UNIX_SECS{0};

std::atomic<WallClock> focus_clock{&std::chrono::system_clock::now};

constexpr std::uint64_t kSoftRecoverAfterSecs = 60;

// Both ends are cut to whole seconds before they are subtracted, so a loss at 1000.9 and a return
// at 1060.1 count as 60 seconds although 59.2 passed.
std::optional<std::uint64_t> unix_secs_now() {
  const auto since_epoch = focus_clock.load()().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

void on_focus_lost(const fw::WebviewWindow& window) {
  MAIN_BLUR_UNIX_SECS.store(unix_secs_now().value_or(0), std::memory_order_relaxed);
  (void)fw::eval_script(window, R"JS(window.dispatchEvent(new CustomEvent("mdt-radio-ptt-stop"));)JS");
}

void on_focus_gained(const fw::WebviewWindow& window) {
  const std::uint64_t blurred = MAIN_BLUR_UNIX_SECS.load(std::memory_order_relaxed);
  if (blurred == 0) return;
  const auto now = unix_secs_now();
  if (!now) return;
  // A clock set back while the window was away would wrap the unsigned difference to a huge value,
  // so it counts as no time away.
  const std::uint64_t away = *now >= blurred ? *now - blurred : 0;
  if (away < kSoftRecoverAfterSecs) return;
  (void)fw::eval_script(window, R"JS(window.dispatchEvent(new Event("tessaryn:convex-session-soft-recover"));)JS");
}

}  // namespace

// Null puts the system clock back, so the stored pointer can be called without a check.
void set_focus_wall_clock(WallClock clock) { focus_clock.store(clock ? clock : &std::chrono::system_clock::now); }

void on_main_window_event(const fw::AppHandle& app, const fw::WebviewWindow& window, const fw::WindowEvent& event) {
  switch (event.kind) {
    case fw::WindowEventKind::Focused:
      if (event.focused) {
        on_focus_gained(window);
      } else {
        on_focus_lost(window);
      }
      break;
    case fw::WindowEventKind::CloseRequested:
      // Only reads the flag. Setting it here would make the exchange in shutdown_app see true and
      // return before doing anything.
      if (!APP_QUITTING.load()) {
        event.prevent_close();
        shutdown_app(app);
      }
      break;
    default:
      break;
  }
}

void shutdown_app(const fw::AppHandle& app) {
  // The exchange sets and tests the flag in one step, so of several callers just one goes on.
  if (APP_QUITTING.exchange(true)) return;

  (void)overlays::hide_location_hud_overlay(fw::clone_app_handle(app));
  (void)overlays::hide_dispatch_hud_overlay(fw::clone_app_handle(app));
  (void)overlays::hide_radio_presence_hud_overlay(fw::clone_app_handle(app));
  (void)overlays::hide_bodycam_hud_overlay(fw::clone_app_handle(app));

  // The labels are gathered first and each window is looked up again before its destroy is posted,
  // so one that has gone meanwhile is skipped.
  std::vector<std::string> labels;
  for (const auto& [label, window] : fw::list_webview_windows(app)) labels.push_back(label);
  for (const auto& label : labels) {
    if (auto window = fw::get_webview_window(app, label)) {
      (void)fw::post_event_loop_message(*window, fw::destroy_window());
    }
  }

  // Queued behind the destroys; when the loop is gone, end at once.
  if (!fw::request_exit(app, 0)) fw::exit_process(0);
}

}  // namespace tessaryn::shell
