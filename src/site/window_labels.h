// The labels of the program's windows: every lookup, build and rule that
// names a window takes its label from here.
#pragma once

#include <string_view>

namespace tessaryn::site {

inline constexpr std::string_view kMainWindowLabel = "main";

// Overlays.
inline constexpr std::string_view kMdtDeviceOverlayLabel = "mdt-device-overlay";
inline constexpr std::string_view kMiniMdtOverlayLabel = "mini-mdt-overlay";
inline constexpr std::string_view kRadioOverlayLabel = "radio-overlay";
inline constexpr std::string_view kPhoneOverlayLabel = "phone-overlay";
inline constexpr std::string_view kVeskarLensOverlayLabel = "veskar-lens-overlay";

// HUD strips.
inline constexpr std::string_view kGpsHudLabel = "gps-hud";
inline constexpr std::string_view kSignalHudLabel = "signal-hud";
inline constexpr std::string_view kBodycamHudLabel = "bodycam-hud";
inline constexpr std::string_view kLocationHudLabel = "location-hud";
inline constexpr std::string_view kDispatchHudLabel = "dispatch-hud";
inline constexpr std::string_view kRadioPresenceHudLabel = "radio-presence-hud";

}  // namespace tessaryn::site
