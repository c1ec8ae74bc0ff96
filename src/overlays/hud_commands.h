// The HUD ensure commands of the GPS, location, signal, dispatch,
// radio-presence and bodycam strips. Each builds its strip once (true) and
// refreshes it on every later call (false), one call at a time under the
// strip's creation lock; an error is the display text of a refused icon or a
// failed build.
// They run on a worker and never focus a strip.
#pragma once

#include <mutex>
#include <optional>

#include "framework/app.h"
#include "overlays/toggles.h"

namespace tessaryn::overlays {

// The creation locks, independent of each other; only the strip's own ensure
// command takes one.
extern std::mutex GPS_HUD_LOCK;
extern std::mutex LOCATION_HUD_LOCK;
extern std::mutex SIGNAL_HUD_LOCK;
extern std::mutex DISPATCH_HUD_LOCK;
extern std::mutex RADIO_PRESENCE_HUD_LOCK;
extern std::mutex BODYCAM_HUD_LOCK;

// A new GPS strip is made click-through at once.
OverlayResult ensure_gps_hud_overlay(const fw::AppHandle& app);
// A new location strip is refreshed at once.
OverlayResult ensure_location_hud_overlay(const fw::AppHandle& app);
// A new signal strip is made click-through at once.
OverlayResult ensure_signal_hud_overlay(const fw::AppHandle& app);
// A new dispatch strip is sent nothing: it takes mouse input until the next
// call refreshes it.
OverlayResult ensure_dispatch_hud_overlay(const fw::AppHandle& app);

// The radio-presence strip is 280 wide; its height is `height` (280 when
// none), clamped to 72..420. A new strip is refreshed at once.
double radio_presence_hud_height(std::optional<double> height);
OverlayResult ensure_radio_presence_hud_overlay(const fw::AppHandle& app, std::optional<double> height);

// A new bodycam strip gets the same refresh as a later call: placed and made
// click-through at once.
OverlayResult ensure_bodycam_hud_overlay(const fw::AppHandle& app);

}  // namespace tessaryn::overlays
