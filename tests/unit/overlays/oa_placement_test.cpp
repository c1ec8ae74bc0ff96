// Overlay sizes from their scales, their places on the primary monitor, and
// the texts every overlay window is built with.
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "base/url.h"
#include "overlays/opacity.h"
#include "overlays/overlay_window.h"
#include "overlays/placement.h"
#include "site/page_scripts.h"

namespace tessaryn::overlays {
namespace {

// The work area is made 40 physical pixels shorter than the monitor, so a placement computed from
// it would miss the expected values. The radio row at 2560x1440 and 1.25 shows which one counts:
// 1440 / 1.25 - 860 - 64 = 228 starts from the full height.
fw::Monitor monitor(std::uint32_t width, std::uint32_t height, double scale, fw::PhysicalPosition at = {}) {
  fw::Monitor m;
  m.size = {width, height};
  m.position = at;
  m.work_area_size = {width, height - 40};
  m.scale_factor = scale;
  return m;
}

// At 1000 permille the bases are 820 wide for the MDT, 320x860 for the radio and 320x653 for the
// phone. Each side is multiplied by permille / 1000 and keeps its fraction: 653 * 1.25 = 816.25.
TEST(OverlaySizes, FollowTheirScaleUnrounded) {
  struct Row {
    std::uint32_t permille;
    fw::LogicalSize mdt, radio, phone;
  };
  const Row rows[] = {
      {600, {492, 330.1548568747067}, {192, 516}, {192, 391.8}},
      {1000, {820, 550.2580947911779}, {320, 860}, {320, 653}},
      {1250, {1025, 687.82261848897235}, {400, 1075}, {400, 816.25}},
      {1500, {1230, 825.3871421867668}, {480, 1290}, {480, 979.5}},
      {1600, {1312, 880.4129516658845}, {512, 1376}, {512, 1044.8}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.permille);
    const auto mdt = mdt_device_size(r.permille);
    EXPECT_DOUBLE_EQ(mdt.width, r.mdt.width);
    EXPECT_NEAR(mdt.height, r.mdt.height, 1e-9);
    // The aspect ratio has to survive every scale; rounding either side to whole pixels would
    // break it.
    EXPECT_DOUBLE_EQ(mdt.width / mdt.height, 2131.0 / 1430.0);
    EXPECT_DOUBLE_EQ(radio_size(r.permille).width, r.radio.width);
    EXPECT_DOUBLE_EQ(radio_size(r.permille).height, r.radio.height);
    EXPECT_DOUBLE_EQ(phone_size(r.permille).width, r.phone.width);
    EXPECT_DOUBLE_EQ(phone_size(r.permille).height, r.phone.height);
  }
  // The height is the product first, then the quotient.
  EXPECT_EQ(mdt_device_size(1000).height, (1430.0 * 820.0) / 2131.0);
}

// The left edge is the logical width less the overlay and 20, the top the logical height less the
// overlay and 64, and neither goes below 16. At 1920x1080 and 1.0 that is 1920 - 320 - 20 = 1580
// and 1080 - 860 - 64 = 156. The floors apply before the monitor's origin is added, so a monitor
// left of the desktop origin can still give a negative x, as 1708 - 2048 does.
TEST(OverlayPlacement, RadioSitsBottomRightWithFloors) {
  struct Row {
    std::optional<fw::Monitor> screen;
    std::uint32_t permille;
    fw::LogicalPosition expected;
  };
  const Row rows[] = {
      {monitor(1920, 1080, 1.0), 1000, {1580, 156}},
      {monitor(1920, 1080, 1.5), 1000, {940, 16}},
      {monitor(1920, 1080, 1.0), 1600, {1388, 16}},
      {monitor(2560, 1440, 1.25), 1000, {1708, 228}},
      {monitor(2560, 1440, 1.25), 1600, {1516, 16}},
      {monitor(2560, 1440, 1.25, {-2560, 360}), 1000, {1708 - 2048, 228 + 288}},  // the origin added
      {monitor(356, 940, 1.0), 1000, {16, 16}},  // exactly the overlay plus its margins
      {std::nullopt, 1000, {20, 20}},
      {std::nullopt, 1600, {20, 20}},
  };
  for (const auto& r : rows) {
    const auto at = radio_position(r.screen, radio_size(r.permille));
    EXPECT_DOUBLE_EQ(at.x, r.expected.x) << r.permille;
    EXPECT_DOUBLE_EQ(at.y, r.expected.y) << r.permille;
  }
}

// Each coordinate is half the spare logical space, at least 16: at 1.5 the screen is 1280x720,
// giving (1280 - 320) / 2 = 480 and (720 - 653) / 2 = 33.5. Without a monitor the place is a fixed
// 40, 40, where the radio uses 20, 20.
TEST(OverlayPlacement, PhoneIsCentredWithFloors) {
  struct Row {
    std::optional<fw::Monitor> screen;
    std::uint32_t permille;
    fw::LogicalPosition expected;
  };
  const Row rows[] = {
      {monitor(1920, 1080, 1.0), 1000, {800, 213.5}},
      {monitor(1920, 1080, 1.5), 1000, {480, 33.5}},
      {monitor(1920, 1080, 1.5), 1600, {384, 16}},
      {monitor(1920, 1080, 1.25), 1250, {568, 23.875}},
      {monitor(2560, 1440, 1.25), 1000, {864, 249.5}},
      {monitor(2560, 1440, 1.25), 1600, {768, 53.6}},
      {monitor(2560, 1440, 1.25, {-2560, 360}), 1000, {864 - 2048, 249.5 + 288}},  // the origin added
      {monitor(1280, 720, 1.0), 1600, {384, 16}},
      {monitor(0, 0, 0.0), 1000, {16, 16}},  // not a number: the floor
      {std::nullopt, 1250, {40, 40}},
  };
  for (const auto& r : rows) {
    const auto at = phone_position(r.screen, phone_size(r.permille));
    // A NaN would fail this comparison too, so the row with a zero scale factor proves that the
    // floor replaced it.
    EXPECT_NEAR(at.x, r.expected.x, 1e-9) << r.permille;
    EXPECT_NEAR(at.y, r.expected.y, 1e-9) << r.permille;
  }
}

// The given path replaces the site's own, and `shell=desktop` replaces its whole query, so
// `channel=canary` is gone. User name, port and fragment stay.
TEST(OverlayRecipe, UrlKeepsOnlyTheOriginAndFragment) {
  const auto site = base::Url::parse("https://user@example.test:8443/desktop-radio?channel=canary#top");
  ASSERT_TRUE(site);
  EXPECT_EQ(overlay_url(*site, "/mdt/device-overlay").href(),
            "https://user@example.test:8443/mdt/device-overlay?shell=desktop#top");
  const auto plain = base::Url::parse("https://example.test");
  EXPECT_EQ(overlay_url(*plain, "/mdt/bodycam-hud").href(), "https://example.test/mdt/bodycam-hud?shell=desktop");
}

TEST(OverlayRecipe, InitScriptIsShellScriptLineFeedBackground) {
  // The lengths are pinned because the comparisons below are built from the same constants and
  // would still pass if a script's text changed.
  ASSERT_EQ(site::TRANSPARENT_BG_SCRIPT.size(), 195u);
  ASSERT_EQ(site::TRANSPARENT_BG_NO_MENU_SCRIPT.size(), 305u);
  const std::string shell_script(site::DESKTOP_SHELL_SCRIPT);
  EXPECT_EQ(overlay_init_script(BackgroundScript::Transparent),
            shell_script + "\n" + std::string(site::TRANSPARENT_BG_SCRIPT));
  EXPECT_EQ(overlay_init_script(BackgroundScript::TransparentNoMenu),
            shell_script + "\n" + std::string(site::TRANSPARENT_BG_NO_MENU_SCRIPT));
}

// With a second argument, `classList.toggle` adds the class for true and removes it for false.
// Running the script twice therefore leaves the same state instead of flipping it.
TEST(OverlayRecipe, DocumentClassScriptForcesTheState) {
  EXPECT_EQ(document_class_script(true),
            "try{document.documentElement.classList.toggle(\"mdt-device-overlay-active\", true);}catch(e){}");
  EXPECT_EQ(document_class_script(false),
            "try{document.documentElement.classList.toggle(\"mdt-device-overlay-active\", false);}catch(e){}");
}

}  // namespace
}  // namespace tessaryn::overlays
