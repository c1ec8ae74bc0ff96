/*
 * Finds windows by label and brings them forward through framework messages. A lookup can ask the
 * framework directly first, and a miss there falls back to a scan of the window list.
 */
#include "site/window_lookup.h"

namespace tessaryn::site {
namespace {

std::optional<fw::WebviewWindow> find_in_snapshot(const fw::AppHandle& app, std::string_view label) {
  for (const auto& [name, window] : fw::list_webview_windows(app)) {
    // Compares the window's own label, not the list's key, and returns a clone because the list
    // goes away with the loop.
    if (window.label() == label) return fw::clone_window(window);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fw::WebviewWindow> find_webview_window(const fw::AppHandle& app, std::string_view label, Lookup lookup) {
  if (lookup == Lookup::DirectThenSnapshot) {
    if (auto window = fw::get_webview_window(app, label)) return window;
  }
  // A window registered after the direct lookup (by another thread's build)
  // is still found in the snapshot.
  return find_in_snapshot(app, label);
}

fw::Result<void> bring_up(const fw::WebviewWindow& window, BringUpOrder order, bool focus) {
  if (order == BringUpOrder::ShowFirst) {
    (void)fw::send_window_message(window, fw::show_window());
    (void)fw::send_window_message(window, fw::unminimize_window());
  } else {
    (void)fw::send_window_message(window, fw::unminimize_window());
    (void)fw::send_window_message(window, fw::show_window());
  }
  // Without a focus request the result is success, even if both messages above failed.
  if (!focus) return {};
  return fw::send_window_message(window, fw::focus_window());
}

}  // namespace tessaryn::site
