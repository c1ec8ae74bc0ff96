// Hiding a HUD strip: the window stays open with its page, size and place.
#pragma once

#include <expected>
#include <string>

#include "framework/app.h"

namespace tessaryn::overlays {

// Each hides its strip when it exists; an absent strip is success. The error is
// the display text of an operation that could not be delivered.
std::expected<void, std::string> hide_bodycam_hud_overlay(fw::AppHandle app);
std::expected<void, std::string> hide_dispatch_hud_overlay(fw::AppHandle app);
std::expected<void, std::string> hide_location_hud_overlay(fw::AppHandle app);
std::expected<void, std::string> hide_radio_presence_hud_overlay(fw::AppHandle app);
std::expected<void, std::string> hide_gps_hud_overlay(fw::AppHandle app);
std::expected<void, std::string> hide_signal_hud_overlay(fw::AppHandle app);

}  // namespace tessaryn::overlays
