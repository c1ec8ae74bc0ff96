// Where the HUD strips stand on the primary monitor, and the refresh that puts
// an existing strip back into its standard state: its size, its place on the
// monitor as it is now, click-through, shown and not minimized.
//
// All sizes and positions are logical pixels (physical pixels divided by the
// monitor's scale factor), kept as doubles and never rounded. The monitor's
// work area is not used: positions are measured from the primary monitor's
// top-left corner, and its origin is added to make them desktop positions.
#pragma once

#include <optional>

#include "framework/app.h"
#include "framework/window.h"
#include "overlays/placement.h"

namespace tessaryn::overlays {

enum class HudStrip { Gps, Location, Signal, Bodycam, Dispatch, RadioPresence };

// The primary monitor's origin and full size in logical pixels, or none when it
// cannot be read or there is none (the error is dropped). Read on the calling
// thread.
std::optional<MonitorArea> primary_monitor_area(const fw::AppHandle& app);

// The outer top-left corner, on the desktop, of a strip of `width` x `height`
// on the monitor `screen`; none gives the strip's fallback place.
fw::LogicalPosition hud_position(HudStrip strip, const std::optional<MonitorArea>& screen, double width,
                                 double height);

// The dispatch strip's place on the current primary monitor; (14, 400) without one.
fw::LogicalPosition dispatch_hud_position(const fw::AppHandle& app, double width, double height);

// The refreshes. Each reads the primary monitor on the calling thread, then
// sends size, position, click-through, show and unminimize, in that order,
// without waiting for their effect; an operation that cannot be delivered is
// dropped and the next one is still sent. They never focus the strip and
// leave its minimum and maximum sizes alone.
void place_gps_hud(const fw::AppHandle& app, const fw::WebviewWindow& window, double side);
void place_location_hud(const fw::AppHandle& app, const fw::WebviewWindow& window, double width, double height);
void place_signal_hud(const fw::AppHandle& app, const fw::WebviewWindow& window, double width, double height);
void place_bodycam_hud(const fw::AppHandle& app, const fw::WebviewWindow& window, double width, double height);
void place_dispatch_hud(const fw::AppHandle& app, const fw::WebviewWindow& window, double width, double height);
void place_radio_presence_hud(const fw::AppHandle& app, const fw::WebviewWindow& window, double width,
                              double height);

}  // namespace tessaryn::overlays
