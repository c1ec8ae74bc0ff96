// The overlay scales the page chooses for the MDT-device, radio and phone
// overlays: kept in thousandths, clamped to 0.6..1.6, and applied to the open
// overlays at once when they change. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "framework/app.h"
#include "input/hotkey_settings.h"

namespace tessaryn::input {

inline constexpr double kMinOverlayScale = 0.6;
inline constexpr double kMaxOverlayScale = 1.6;

// A scale text read whole as a decimal number ("1.25", ".5", "1e0", "-inf");
// none for anything else, white space around it included.
std::optional<double> parse_scale_text(std::string_view text);

// The member's scale, unclamped: a JSON number, or a string that
// parse_scale_text reads; 1.0 for anything else.
double scale_member(const HotkeySettings& settings, const char* name);

// Clamped to 0.6..1.6; a value that is not a number gives 1.0.
double clamp_overlay_scale(double scale);

// Thousandths of the clamped scale, rounded half away from zero: 600..1600.
std::uint32_t scale_permille(double scale);

struct OverlayScales {
  std::uint32_t mdt = 1000;
  std::uint32_t radio = 1000;
  std::uint32_t phone = 1000;
  friend bool operator==(const OverlayScales&, const OverlayScales&) = default;
};

// Stores the new scales and resizes (and places again) the open overlays,
// unless the thousandths equal those applied last; then logs them.
void sync_overlay_window_scales(const fw::AppHandle& app, double mdt_scale, double radio_scale,
                                double phone_scale);

// The scale step of the settings intake: the three members, clamped, to
// sync_overlay_window_scales.
void apply_overlay_scales_setting(const fw::AppHandle& app, const HotkeySettings& settings);

// Sizes the open overlays from the current scales; the radio and phone
// overlays are placed again on the primary monitor. Failures are dropped.
void rescale_open_overlays(const fw::AppHandle& app);

}  // namespace tessaryn::input
