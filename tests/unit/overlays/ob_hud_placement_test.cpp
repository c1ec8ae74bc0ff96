// HUD strip places on the primary monitor: every strip's rule on ordinary,
// fractional and too-small monitors, the fallbacks, and the radio-presence
// height.
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "overlays/hud_commands.h"
#include "overlays/hud_placement.h"

namespace tessaryn::overlays {
namespace {

// One row gives a strip, the monitor area in logical units, the strip's own size, and the top left
// corner expected for it.
struct PlaceCase {
  const char* name;
  HudStrip strip;
  std::optional<MonitorArea> screen;
  double width, height;
  double x, y;
};

// Physical size over scale factor, as the refreshes read the monitor; at the desktop origin.
MonitorArea logical(double w, double h, double scale) { return {{0, 0}, {w / scale, h / scale}}; }

// The rules behind the rows, for a strip of size w x h: Gps and Location keep a fixed x and sit 28
// above the bottom (1080 - 220 - 28 = 832), Signal is centred at y 12, Bodycam and RadioPresence
// leave 16 on the right (1920 - 300 - 16 = 1604), Dispatch ends 256 above the bottom (1080 - 216 -
// 256 = 608), and RadioPresence is centred vertically.
TEST(HudPlacement, EveryStripByMonitor) {
  using enum HudStrip;
  const auto fhd = logical(1920, 1080, 1.0);
  const auto fhd125 = logical(1920, 1080, 1.25);  // 1536 x 864
  // These two areas surround the 300-wide strips: `small` leaves 10 spare and is lower than most
  // strips, while `tiny` leaves no width at all.
  const auto small = logical(620, 400, 2.0);      // 310 x 200
  const auto tiny = logical(600, 580, 2.0);       // 300 x 290
  // Too little room is settled in steps. Dispatch on `small` moves left from 14 to 310 - 300 - 8 =
  // 2. RadioPresence on `tiny` is centred at (290 - 280) / 2 = 5, which rises to the floor of 16,
  // but 16 + 280 passes the bottom at 290, so the expected top is 0. Dispatch on the same monitor
  // keeps its 16, because 16 + 216 still fits.
  const PlaceCase cases[] = {
      {"gps fhd", Gps, fhd, 220, 220, 24, 832},
      {"gps fhd 1.5", Gps, logical(1920, 1080, 1.5), 220, 220, 24, 472},
      {"gps 1280x1024 1.25", Gps, logical(1280, 1024, 1.25), 220, 220, 24, 571.2},
      {"gps 1.25", Gps, fhd125, 220, 220, 24, 616},
      {"gps 1366x768 1.25", Gps, logical(1366, 768, 1.25), 220, 220, 24, 366.4},
      {"gps small", Gps, small, 220, 220, 24, 16},
      {"location fhd", Location, fhd, 268, 172, 246, 880},
      {"location 2160 at 2", Location, logical(3840, 2160, 2.0), 268, 172, 246, 880},
      {"location 1440 at 1.5", Location, logical(2560, 1440, 1.5), 268, 172, 246, 760},
      {"location 1000 at 1.75", Location, logical(1000, 1000, 1.75), 268, 172, 246, 1000 / 1.75 - 200},
      {"location 1.25", Location, fhd125, 268, 172, 246, 664},
      {"location short", Location, logical(300, 300, 1.5), 268, 172, 246, 16},
      {"signal fhd", Signal, fhd, 480, 96, 720, 12},
      {"signal 3840 at 2", Signal, logical(3840, 2160, 2.0), 480, 96, 720, 12},
      {"signal 2560 at 1.5", Signal, logical(2560, 1440, 1.5), 480, 96, (2560 / 1.5 - 480) * 0.5, 12},
      {"signal 1366x768 1.25", Signal, logical(1366, 768, 1.25), 480, 96, 306.4, 12},
      {"signal narrow", Signal, logical(600, 400, 1.5), 480, 96, 0, 12},
      {"bodycam fhd", Bodycam, fhd, 300, 128, 1604, 16},
      {"bodycam 1.5", Bodycam, logical(1920, 1080, 1.5), 300, 128, 964, 16},
      {"bodycam 1.25", Bodycam, fhd125, 300, 128, 1220, 16},
      {"bodycam small", Bodycam, small, 300, 128, 0, 16},
      {"dispatch fhd", Dispatch, fhd, 300, 216, 14, 608},
      {"dispatch 1.5", Dispatch, logical(1920, 1080, 1.5), 300, 216, 14, 248},
      {"dispatch 1.25", Dispatch, fhd125, 300, 216, 14, 392},
      {"dispatch small: pulled in from the right, bottom kept on screen", Dispatch, small, 300, 216, 2, 0},
      {"dispatch tiny", Dispatch, tiny, 300, 216, 0, 16},
      {"radio presence fhd", RadioPresence, fhd, 280, 280, 1624, 400},
      {"radio presence 2560x1440 1.25 h420", RadioPresence, logical(2560, 1440, 1.25), 280, 420, 1752, 366},
      {"radio presence 1.25 h280", RadioPresence, fhd125, 280, 280, 1240, 292},
      {"radio presence 1.25 h420", RadioPresence, fhd125, 280, 420, 1240, 222},
      {"radio presence 1.25 h72", RadioPresence, fhd125, 280, 72, 1240, 396},
      {"radio presence small h280", RadioPresence, small, 280, 280, 14, 0},
      {"radio presence small h72", RadioPresence, small, 280, 72, 14, 64},
      {"radio presence tiny: 16 first, then 0", RadioPresence, tiny, 280, 280, 4, 0},
      {"radio presence 300 high, h290", RadioPresence, MonitorArea{{0, 0}, {1000, 300}}, 280, 290, 704, 0},
  };
  for (const auto& c : cases) {
    const auto at = hud_position(c.strip, c.screen, c.width, c.height);
    // Sizes such as 1366 / 1.25 are not exact in binary, so the comparison allows a few units in
    // the last place.
    EXPECT_DOUBLE_EQ(at.x, c.x) << c.name;
    EXPECT_DOUBLE_EQ(at.y, c.y) << c.name;
  }
}

TEST(HudPlacement, FallbacksWithoutMonitorAndForNonNumbers) {
  using enum HudStrip;
  const struct {
    HudStrip strip;
    double x, y;
  } fallbacks[] = {{Gps, 24, 480},     {Location, 246, 20}, {Signal, 400, 12},
                   {Bodycam, 16, 16}, {Dispatch, 14, 400}, {RadioPresence, 16, 540}};
  // Without a monitor every strip has a constant place, with no division involved, so exact
  // equality is right here.
  for (const auto& f : fallbacks) {
    const auto at = hud_position(f.strip, std::nullopt, 300, 200);
    EXPECT_EQ(at.x, f.x) << static_cast<int>(f.strip);
    EXPECT_EQ(at.y, f.y) << static_cast<int>(f.strip);
  }

  // A monitor whose scale factor is 0 gives sizes that are not numbers (0 / 0):
  // every bounded value becomes its bound, never NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Any ordering comparison with NaN is false, which makes the form of a bound matter:
  // `std::max(16.0, nan)` gives 16, but `std::max(nan, 16.0)` gives NaN. Swapping the operands in
  // the placement code could break these checks while every ordinary row still passes.
  const MonitorArea broken{{0, 0}, {nan, nan}};
  for (const auto strip : {Gps, Location, Signal, Bodycam, Dispatch, RadioPresence}) {
    const auto at = hud_position(strip, broken, 280, 280);
    EXPECT_FALSE(std::isnan(at.x)) << static_cast<int>(strip);
    EXPECT_FALSE(std::isnan(at.y)) << static_cast<int>(strip);
  }
  EXPECT_EQ(hud_position(Gps, broken, 220, 220).y, 16);
  EXPECT_EQ(hud_position(Signal, broken, 480, 96).x, 0);
  // The result stays at the floor of 16; the further drop to 0 seen on the tiny monitor must not
  // happen for a NaN height.
  EXPECT_EQ(hud_position(RadioPresence, broken, 280, 280).y, 16);
}

// The same strip is placed on two areas of equal size, one at the desktop origin and one
// displaced, and the results may differ by the origin alone.
TEST(HudPlacement, ThePrimaryMonitorsOriginIsAddedToEveryPlace) {
  using enum HudStrip;
  // Right of a 2560-wide monitor and 375 above the desktop origin, at 1.25.
  fw::Monitor primary;
  primary.size = {1920, 1080};
  primary.position = {2560, -375};
  primary.work_area_position = {2600, -300};  // never used
  // The work area is smaller than the monitor, so using it would shift the strips that are tied to
  // the right or bottom edge.
  primary.work_area_size = {1800, 1000};
  primary.scale_factor = 1.25;
  // The origin is divided by the scale factor just as the size is: 2560 / 1.25 = 2048 and -375 /
  // 1.25 = -300.
  const auto area = logical_monitor_area(primary);
  EXPECT_EQ(area.origin.x, 2048);
  EXPECT_EQ(area.origin.y, -300);
  const auto at_origin = logical(1920, 1080, 1.25);
  for (const auto strip : {Gps, Location, Signal, Bodycam, Dispatch, RadioPresence}) {
    const auto there = hud_position(strip, area, 280, 220);
    const auto here = hud_position(strip, at_origin, 280, 220);
    EXPECT_DOUBLE_EQ(there.x, here.x + 2048) << static_cast<int>(strip);
    // Bounds have to be applied before the origin is added. Signal's y of 12 becomes -288 on this
    // monitor, and a floor applied afterwards would pull it back down.
    EXPECT_DOUBLE_EQ(there.y, here.y - 300) << static_cast<int>(strip);
  }
  // Without a monitor there is no origin to add.
  EXPECT_EQ(hud_position(Gps, std::nullopt, 220, 220).x, 24);
  // A scale factor of 0 gives an origin that is not a number: the desktop origin.
  primary.scale_factor = 0;
  // Neither coordinate is 0, so a floating-point division by 0 would give infinities here; those
  // must not reach a window position any more than NaN may.
  EXPECT_EQ(logical_monitor_area(primary).origin.x, 0);
  EXPECT_EQ(logical_monitor_area(primary).origin.y, 0);
}

// A missing height gives 280, while a given one is held to 72 to 420. A given 0 counts as a value
// and becomes 72, not the default, and 100.5 passes through unrounded.
TEST(HudPlacement, RadioPresenceHeightDefaultsThenClamps) {
  const struct {
    std::optional<double> given;
    double height;
  } cases[] = {{std::nullopt, 280}, {0, 72},     {-5, 72},     {71.9, 72},  {72, 72},
               {100.5, 100.5},      {420, 420},  {421, 420},   {1e30, 420}, {9007199254740993.0, 420}};
  for (const auto& c : cases) {
    EXPECT_EQ(radio_presence_hud_height(c.given), c.height) << (c.given ? *c.given : -1);
  }
}

}  // namespace
}  // namespace tessaryn::overlays
