// The MDT-device hide and phone focus commands, and the overlay answer.
#include "overlays/overlay_commands.h"
#include "overlays/window_ops.h"
#include "site/window_labels.h"
#include "site/window_lookup.h"

namespace tessaryn::overlays {

OverlayResult hide_mdt_device_overlay(const fw::AppHandle& app) {
  auto window = site::find_webview_window(app, site::kMdtDeviceOverlayLabel);
  if (!window || !visible_or(*window, true)) return false;
  // Closed, not hidden: the next toggle builds a fresh overlay.
  if (auto posted = fw::post_event_loop_message(*window, fw::close_window()); !posted) {
    return std::unexpected(fw::error_text(posted.error()));
  }
  return true;
}

OverlayResult focus_phone_overlay(const fw::AppHandle& app) {
  auto window = site::find_webview_window(app, site::kPhoneOverlayLabel);
  if (!window || !visible_or(*window, false)) return false;
  (void)fw::send_window_message(*window, fw::unminimize_window());
  if (auto focused = fw::send_window_message(*window, fw::focus_window()); !focused) {
    return std::unexpected(fw::error_text(focused.error()));
  }
  return true;
}

fw::Reply overlay_reply(const OverlayResult& result) {
  if (!result) return std::unexpected(result.error());
  return *result;
}

}  // namespace tessaryn::overlays
