// Bodies of the overlay page commands that ensure, hide or focus, and the
// answer a page gets from an overlay command.
#pragma once

#include <optional>

#include "framework/app.h"
#include "framework/bridge.h"
#include "overlays/toggles.h"

namespace tessaryn::overlays {

// Builds, shows or restores "phone-overlay"; never hides it. True when it had
// to build or show it, false when it was already on screen.
OverlayResult ensure_phone_overlay(const fw::AppHandle& app, std::optional<bool> focus);

// Hide a showing overlay; true when this call sent the hide.
OverlayResult hide_phone_overlay(const fw::AppHandle& app);
OverlayResult hide_radio_overlay(const fw::AppHandle& app);

// Closes "mdt-device-overlay" when it is showing (a failed visibility query
// counts as showing): true when the close was posted, false when there was
// nothing to close.
OverlayResult hide_mdt_device_overlay(const fw::AppHandle& app);

// Restores and focuses "phone-overlay" when it is showing (a failed visibility
// query counts as hidden): true when the focus was sent, false otherwise.
OverlayResult focus_phone_overlay(const fw::AppHandle& app);

// A boolean as the JSON value true or false; an error text as the call's error.
fw::Reply overlay_reply(const OverlayResult& result);

}  // namespace tessaryn::overlays
