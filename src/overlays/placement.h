// Sizes of the scaled overlays and their places on the primary monitor, in
// logical pixels, never rounded. A place is measured from the primary
// monitor's top-left corner and given as a desktop position: the monitor's
// origin is added (on Windows it is the desktop origin; elsewhere the primary
// monitor may lie anywhere on the desktop).
#pragma once

#include <cstdint>
#include <optional>

#include "framework/app.h"
#include "framework/window.h"

namespace tessaryn::overlays {

// Sizes from a scale in thousandths.
fw::LogicalSize mdt_device_size(std::uint32_t permille);  // 820 s by 1430 w / 2131
fw::LogicalSize radio_size(std::uint32_t permille);       // 320 s by 860 s
fw::LogicalSize phone_size(std::uint32_t permille);       // 320 s by 653 s

// The primary monitor, or none when it cannot be read or none is reported.
std::optional<fw::Monitor> read_primary_monitor(const fw::AppHandle& app);

// The monitor's top-left corner on the desktop and its whole size, in logical
// pixels (physical values / scale factor); a coordinate of the corner that is
// not a finite number counts as 0.
struct MonitorArea {
  fw::LogicalPosition origin;
  fw::LogicalSize size;
};
MonitorArea logical_monitor_area(const fw::Monitor& monitor);

// `at`, measured from the area's top-left corner, as a desktop position.
fw::LogicalPosition on_desktop(const MonitorArea& area, fw::LogicalPosition at);

// Radio: 20 from the right and 64 from the bottom, never nearer than 16 to the
// left or top; (20, 20) without a monitor.
fw::LogicalPosition radio_position(const std::optional<fw::Monitor>& monitor, fw::LogicalSize size);
// Phone: centred, never nearer than 16 to the left or top; (40, 40) without a
// monitor.
fw::LogicalPosition phone_position(const std::optional<fw::Monitor>& monitor, fw::LogicalSize size);

// Sends size, minimum and maximum size (all `size`), so the user cannot resize
// the window; undeliverable operations are dropped.
void pin_window_size(const fw::WebviewWindow& window, fw::LogicalSize size);
// pin_window_size, then the position.
void pin_window_size_at(const fw::WebviewWindow& window, fw::LogicalSize size, fw::LogicalPosition position);

// Brings an existing "phone-overlay" back: pinned to `width` x `height`,
// centred, shown, unminimized, focused when asked. False when there is none.
bool show_phone_overlay(const fw::AppHandle& app, double width, double height, bool focus);

}  // namespace tessaryn::overlays
