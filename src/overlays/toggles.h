// The overlay toggles, the phone creation, and the task through which the
// global toggle keys reach them. Each runs on a worker, in one pass, and
// answers a boolean or an error text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "framework/app.h"

namespace tessaryn::overlays {

using OverlayResult = std::expected<bool, std::string>;

// True: built and opened; false: an open one was asked to close.
OverlayResult toggle_mdt_device_window(fw::AppHandle app);
OverlayResult toggle_veskar_lens_window(fw::AppHandle app);
OverlayResult toggle_mini_mdt_overlay(fw::AppHandle app);

// True: now being shown; false: hidden.
OverlayResult toggle_radio_window(fw::AppHandle app);
OverlayResult toggle_phone_window(fw::AppHandle app);

// Builds "phone-overlay" (called when none exists). A taken label shows the
// existing window instead (false when it cannot be found).
OverlayResult create_phone_window(const fw::AppHandle& app, bool focus);

// The overlay a toggle key names. Any other byte value does nothing.
enum class OverlayToggle : std::uint8_t { MdtDevice = 1, Radio = 2, VeskarLens = 3, Phone = 4 };

struct OverlayToggleTaskState {
  fw::AppHandle app;  // the task's own clone
  OverlayToggle which;
};

// Runs the named toggle and writes its error, with the overlay's prefix, to
// standard error; the boolean is dropped.
void global_overlay_toggle_task(OverlayToggleTaskState state);

}  // namespace tessaryn::overlays
