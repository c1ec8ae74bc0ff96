// Bodies of the phone, radio and bodycam page commands that ensure or hide.
#pragma once

#include <optional>

#include "framework/app.h"
#include "overlays/toggles.h"

namespace tessaryn::overlays {

// Builds, shows or restores "phone-overlay"; never hides it. True when it had
// to build or show it, false when it was already on screen.
OverlayResult ensure_phone_overlay(const fw::AppHandle& app, std::optional<bool> focus);

// Hide a showing overlay; true when this call sent the hide.
OverlayResult hide_phone_overlay(const fw::AppHandle& app);
OverlayResult hide_radio_overlay(const fw::AppHandle& app);

// Builds "bodycam-hud" once (true) or refreshes the existing strip (false).
OverlayResult ensure_bodycam_hud_overlay(const fw::AppHandle& app);

}  // namespace tessaryn::overlays
