#include "site/window_lookup.h"

namespace tessaryn::overlays {

std::optional<fw::WebviewWindow> find_webview_window(const fw::AppHandle& app, std::string_view label) {
  if (auto window = fw::get_webview_window(app, label)) return window;
  // A window registered after the direct lookup (by another thread's build)
  // is still found in the snapshot.
  return find_in_snapshot(app, label);
}

std::optional<fw::WebviewWindow> find_in_snapshot(const fw::AppHandle& app, std::string_view label) {
  for (const auto& [name, window] : fw::list_webview_windows(app)) {
    if (window.label() == label) return fw::clone_window(window);
  }
  return std::nullopt;
}

}  // namespace tessaryn::overlays
