#include "overlays/hud_hide.h"

#include <string_view>

#include "framework/window.h"
#include "site/window_lookup.h"

namespace tessaryn::overlays {
namespace {

std::expected<void, std::string> hide_hud(const fw::AppHandle& app, std::string_view label) {
  auto window = find_webview_window(app, label);
  if (!window) return {};
  if (auto hidden = fw::send_window_message(*window, fw::hide_window()); !hidden) {
    return std::unexpected(hidden.error().text);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> hide_bodycam_hud_overlay(fw::AppHandle app) { return hide_hud(app, "bodycam-hud"); }
std::expected<void, std::string> hide_dispatch_hud_overlay(fw::AppHandle app) { return hide_hud(app, "dispatch-hud"); }
std::expected<void, std::string> hide_location_hud_overlay(fw::AppHandle app) { return hide_hud(app, "location-hud"); }
std::expected<void, std::string> hide_radio_presence_hud_overlay(fw::AppHandle app) {
  return hide_hud(app, "radio-presence-hud");
}
std::expected<void, std::string> hide_gps_hud_overlay(fw::AppHandle app) { return hide_hud(app, "gps-hud"); }
std::expected<void, std::string> hide_signal_hud_overlay(fw::AppHandle app) { return hide_hud(app, "signal-hud"); }

}  // namespace tessaryn::overlays
