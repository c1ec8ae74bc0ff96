#include "overlays/window_lookup.h"

namespace tessaryn::overlays {

std::optional<fw::WebviewWindow> find_webview_window(const fw::AppHandle& app, std::string_view label) {
  if (auto window = fw::get_webview_window(app, label)) return window;
  // A window registered after the direct lookup (by another thread's build)
  // is still found in the snapshot.
  for (const auto& [name, window] : fw::list_webview_windows(app)) {
    if (window.label() == label) return fw::clone_window(window);
  }
  return std::nullopt;
}

bool contains_already_exists(std::string_view error_text) {
  return error_text.find("already exists") != std::string_view::npos;
}

}  // namespace tessaryn::overlays
