/*
 * Works out where each strip stands and moves existing windows there. The public place functions
 * go through place, which reads the primary monitor, asks hud_position for the desktop position
 * and passes it to refresh to be sent to the window. hud_position also serves the code that builds
 * new strips, so a new and a refreshed strip land on the same spot when monitor and size are the
 * same.
 */
#include "overlays/hud_placement.h"

#include "site/window_lookup.h"

namespace tessaryn::overlays {
namespace {

// The larger of `value` and `bound`; the bound also when `value` is not a number.
double at_least(double value, double bound) { return value > bound ? value : bound; }

// Fixed places for when no monitor is known. With no screen width to measure from, the bodycam and
// radio-presence strips, otherwise at the right edge, stand at the left.
fw::LogicalPosition fallback_position(HudStrip strip) {
  switch (strip) {
    case HudStrip::Gps:
      return {24, 480};
    case HudStrip::Location:
      return {246, 20};
    case HudStrip::Signal:
      return {400, 12};
    case HudStrip::Bodycam:
      return {16, 16};
    case HudStrip::Dispatch:
      return {14, 400};
    case HudStrip::RadioPresence:
      return {16, 540};
  }
  // Reached only by a value outside the enumerators; it gives the origin.
  return {};
}

// A strip pushed up from its first place when its bottom would leave the screen.
double keep_bottom_on_screen(double y, double height, double screen_height) {
  // A 216 high strip at y 16 on a 220 high screen would end at 232; 220 - 216 - 16 is negative, so
  // it moves to 0. The top edge thus stays visible even when the strip does not fit.
  if (height + y > screen_height) return at_least(screen_height - height - 16, 0);
  return y;
}

void refresh(const fw::WebviewWindow& window, double width, double height, fw::LogicalPosition position) {
  (void)fw::send_window_message(window, fw::set_window_size(fw::LogicalSize{width, height}));
  (void)fw::send_window_message(window, fw::set_window_position(position));
  (void)fw::send_window_message(window, fw::set_ignore_cursor_events(true));
  (void)site::bring_up(window, site::BringUpOrder::ShowFirst, false);
}

void place(const fw::AppHandle& app, const fw::WebviewWindow& window, HudStrip strip, double width,
           double height) {
  // The monitor is read anew on each call, so a changed resolution or primary monitor takes effect
  // at the next refresh.
  refresh(window, width, height, hud_position(strip, primary_monitor_area(app), width, height));
}

// Measured from the top-left corner of a monitor of logical size `screen`.
fw::LogicalPosition place_on(HudStrip strip, fw::LogicalSize screen, double width, double height) {
  const double w = screen.width;
  const double h = screen.height;
  switch (strip) {
    case HudStrip::Gps:
      // Keeps 28 below the strip: 1080 - 220 - 28 = 832. On a screen too short for that, the strip
      // stands at 16.
      return {24, at_least(h - height - 28, 16)};
    case HudStrip::Location:
      // Starts 2 to the right of a 220 wide GPS strip, which ends at 24 + 220 = 244. Both keep the
      // same gap below, so their bottoms line up; changing one rule alone breaks the row.
      return {246, at_least(h - height - 28, 16)};
    case HudStrip::Signal:
      // Centred, so 480 on a 1920 wide screen gives 720; a strip wider than the screen starts at
      // 0.
      return {at_least((w - width) * 0.5, 0), 12};
    case HudStrip::Bodycam:
      return {at_least(w - width - 16, 0), 16};
    case HudStrip::Dispatch: {
      // Normally 14 from the left. A 300 wide strip on a 310 wide screen would end at 314, so it
      // moves to 310 - 300 - 8 = 2.
      const double x = width + 14 > w ? at_least(w - width - 8, 0) : 14;
      // Room below the strip for the dispatch panel of the page (232) and its margins.
      const double y = at_least(h - 14 - 232 - 10 - height, 16);
      // For a height of 216 on a 1080 high screen y is 608. The lower bound of 16 can push the
      // strip past the bottom of a very low screen, hence this second check.
      return {x, keep_bottom_on_screen(y, height, h)};
    }
    case HudStrip::RadioPresence: {
      // Centred vertically: a height of 280 on 1080 gives 400.
      const double y = at_least((h - height) * 0.5, 16);
      return {at_least(w - width - 16, 0), keep_bottom_on_screen(y, height, h)};
    }
  }
  return fallback_position(strip);
}

}  // namespace

std::optional<MonitorArea> primary_monitor_area(const fw::AppHandle& app) {
  auto monitor = read_primary_monitor(app);
  if (!monitor) return std::nullopt;
  return logical_monitor_area(*monitor);
}

fw::LogicalPosition hud_position(HudStrip strip, const std::optional<MonitorArea>& screen, double width,
                                 double height) {
  if (!screen) return fallback_position(strip);
  // place_on measures from the monitor's corner, so the origin has to be added: on a monitor
  // starting at x 1920 the GPS strip stands at 1944.
  return on_desktop(*screen, place_on(strip, screen->size, width, height));
}

fw::LogicalPosition dispatch_hud_position(const fw::AppHandle& app, double width, double height) {
  return hud_position(HudStrip::Dispatch, primary_monitor_area(app), width, height);
}

void place_gps_hud(const fw::AppHandle& app, const fw::WebviewWindow& window, double side) {
  place(app, window, HudStrip::Gps, side, side);
}
void place_location_hud(const fw::AppHandle& app, const fw::WebviewWindow& window, double width, double height) {
  place(app, window, HudStrip::Location, width, height);
}
void place_signal_hud(const fw::AppHandle& app, const fw::WebviewWindow& window, double width, double height) {
  place(app, window, HudStrip::Signal, width, height);
}
void place_bodycam_hud(const fw::AppHandle& app, const fw::WebviewWindow& window, double width, double height) {
  place(app, window, HudStrip::Bodycam, width, height);
}
void place_dispatch_hud(const fw::AppHandle& app, const fw::WebviewWindow& window, double width, double height) {
  place(app, window, HudStrip::Dispatch, width, height);
}
void place_radio_presence_hud(const fw::AppHandle& app, const fw::WebviewWindow& window, double width,
                              double height) {
  place(app, window, HudStrip::RadioPresence, width, height);
}

}  // namespace tessaryn::overlays
