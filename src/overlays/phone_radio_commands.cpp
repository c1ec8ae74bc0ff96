// The phone ensure command and the phone and radio hide commands.
#include <string_view>

#include "overlays/overlay_commands.h"
#include "overlays/overlay_scales.h"
#include "overlays/placement.h"
#include "overlays/window_ops.h"
#include "site/window_labels.h"
#include "site/window_lookup.h"

namespace tessaryn::overlays {
namespace {

// Answers true only when a visible window was found and the hide was delivered. With no window, a
// hidden one or a failed visibility query, nothing is sent and the answer is false.
OverlayResult hide_if_showing(const fw::AppHandle& app, std::string_view label) {
  auto window = site::find_webview_window(app, label);
  if (!window || !visible_or(*window, false)) return false;
  return hide_and_answer(*window, true);
}

}  // namespace

// True means this call built the phone or brought it back; false, that it was already on screen or
// had gone before it could be shown.
OverlayResult ensure_phone_overlay(const fw::AppHandle& app, std::optional<bool> focus_arg) {
  const bool focus = focus_arg.value_or(false);
  const auto size = phone_size(PHONE_SCALE_PERMILLE.load());
  auto window = site::find_webview_window(app, site::kPhoneOverlayLabel);
  if (!window) return create_phone_window(app, focus);
  // A failed query counts as visible here, so a window in an unknown state is not resized or
  // moved.
  if (!visible_or(*window, true)) return show_phone_overlay(app, size.width, size.height, focus);
  // Already on screen: keep its size and place.
  (void)fw::send_window_message(*window, fw::unminimize_window());
  if (focus) (void)fw::send_window_message(*window, fw::focus_window());
  return false;
}

OverlayResult hide_phone_overlay(const fw::AppHandle& app) { return hide_if_showing(app, site::kPhoneOverlayLabel); }
OverlayResult hide_radio_overlay(const fw::AppHandle& app) { return hide_if_showing(app, site::kRadioOverlayLabel); }

}  // namespace tessaryn::overlays
