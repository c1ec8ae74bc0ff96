/*
 * Finds a strip's window by its label and sends it a hide message; the public functions differ in
 * the label they pass. None of them takes a creation lock, so a hide that runs beside an ensure
 * call may land before or after that call's show.
 */
#include "overlays/hud_hide.h"

#include <string_view>

#include "framework/window.h"
#include "site/window_labels.h"
#include "site/window_lookup.h"

namespace tessaryn::overlays {
namespace {

std::expected<void, std::string> hide_hud(const fw::AppHandle& app, std::string_view label) {
  auto window = site::find_webview_window(app, label);
  // Nothing to hide counts as done, so callers may hide a strip without checking that it was ever
  // built.
  if (!window) return {};
  // Success means that the message was delivered, not that the window has already gone from the
  // screen.
  if (auto hidden = fw::send_window_message(*window, fw::hide_window()); !hidden) {
    return std::unexpected(hidden.error().text);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> hide_bodycam_hud_overlay(fw::AppHandle app) {
  return hide_hud(app, site::kBodycamHudLabel);
}
std::expected<void, std::string> hide_dispatch_hud_overlay(fw::AppHandle app) {
  return hide_hud(app, site::kDispatchHudLabel);
}
std::expected<void, std::string> hide_location_hud_overlay(fw::AppHandle app) {
  return hide_hud(app, site::kLocationHudLabel);
}
std::expected<void, std::string> hide_radio_presence_hud_overlay(fw::AppHandle app) {
  return hide_hud(app, site::kRadioPresenceHudLabel);
}
std::expected<void, std::string> hide_gps_hud_overlay(fw::AppHandle app) { return hide_hud(app, site::kGpsHudLabel); }
std::expected<void, std::string> hide_signal_hud_overlay(fw::AppHandle app) {
  return hide_hud(app, site::kSignalHudLabel);
}

}  // namespace tessaryn::overlays
