// The overlay and HUD windows of the real program under Xvfb, driven through
// the demo site's control page and checked from outside through the X server:
// sizes and their WM_NORMAL_HINTS after scale changes up and down, shown and
// shown again; the MDT device page's focus class; places on a primary monitor
// that is not at the desktop origin.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "e2e/control_page_test.h"
#include "e2e/harness.h"
#include "e2e/x11_desktop.h"
#include "e2e/x11_probe.h"

namespace tessaryn::e2e {
namespace {

constexpr const char* kMainTitle = "Tessaryn MDT";

// An overlay's expected rectangle: logical pixels on a 1600 x 1000 monitor at
// scale 1, as the window system rounds them.
struct Expected {
  double x, y, width, height;
  int px(double v) const { return static_cast<int>(std::lround(v)); }
};

class WindowsE2E : public ControlPageTest<> {
 protected:
  // Runs a control of the control page (after filling `inputs`) and answers
  // the command's JSON value, or null when it failed or never answered.
  nlohmann::json call(const std::string& control, const nlohmann::json& inputs = nlohmann::json::object()) {
    nlohmann::json action = {{"click", control}};
    if (!inputs.empty()) action["set"] = inputs;
    int index = site_->send(action);
    auto answer = site_->call_of(index, 15s);
    EXPECT_TRUE(answer) << control << " never answered\n" << site_->dump();
    if (!answer) return nullptr;
    EXPECT_EQ((*answer)["ok"], true) << control << ": " << *answer;
    return (*answer).value("value", nlohmann::json());
  }

  // Stores the scales in the page's preferences, as the site's settings do;
  // the shell reads them from there about once a second.
  void store_scales(double mdt, double radio, double phone) {
    auto done = site_->run({{"set", {{"mdt-scale", mdt}, {"radio-scale", radio}, {"phone-scale", phone}}},
                            {"click", "store-scales"}},
                           10s);
    ASSERT_TRUE(done && (*done)["ok"] == true) << site_->dump();
  }

  // The one mapped window titled `title`, waiting for it.
  std::optional<unsigned long> window(const std::string& title) { return display_.window_titled(title, 10s); }

  // The window titled `title` settles at `want` (place and size), with its
  // size as both minimum and maximum when `pinned`.
  void expect_at(const std::string& title, const Expected& want, bool pinned) {
    SCOPED_TRACE(title);
    auto id = window(title);
    ASSERT_TRUE(id) << "no mapped window titled \"" << title << "\"";
    ScreenRect wanted{want.px(want.x), want.px(want.y), want.px(want.width), want.px(want.height)};
    ScreenRect found;
    bool settled = wait_until(
        [&] {
          found = display_.geometry(*id).value_or(ScreenRect{});
          return found.x == wanted.x && found.y == wanted.y && found.width == wanted.width &&
                 found.height == wanted.height;
        },
        5s);
    EXPECT_TRUE(settled) << "wanted " << wanted.width << "x" << wanted.height << " at " << wanted.x << ","
                         << wanted.y << "; found " << found.width << "x" << found.height << " at " << found.x << ","
                         << found.y;
    auto hints = desktop_.size_hints(*id);
    ASSERT_TRUE(hints);
    ASSERT_TRUE(hints->has_min && hints->has_max);
    if (pinned) {
      EXPECT_EQ(std::pair(hints->min_width, hints->min_height), std::pair(wanted.width, wanted.height));
      EXPECT_EQ(std::pair(hints->max_width, hints->max_height), std::pair(wanted.width, wanted.height));
    } else {
      EXPECT_LE(hints->min_width, wanted.width);
      EXPECT_LE(hints->min_height, wanted.height);
      EXPECT_GE(hints->max_width, wanted.width);
      EXPECT_GE(hints->max_height, wanted.height);
    }
  }

  // The page-class reports of the MDT device's page, in order.
  std::vector<bool> page_class_reports() const {
    std::vector<bool> out;
    for (const auto& e : site_->entries()) {
      if (!e.contains("report")) continue;
      const auto& r = e["report"];
      if (r.value("kind", "") == "page-class" && r.value("page", "").starts_with("/mdt/device-overlay"))
        out.push_back(r.value("active", false));
    }
    return out;
  }
  // Waits until the page has reported `count` states, the last being `active`.
  bool page_class_becomes(std::size_t count, bool active) const {
    return wait_until(
        [&] {
          auto reports = page_class_reports();
          return reports.size() >= count && reports.back() == active;
        },
        10s);
  }

  X11Desktop desktop_;  // open from before the program starts: what it sets lasts
  Display display_;
};

// Radio: 20 from the right and 64 from the bottom (16 at least from the top);
// phone: centred (16 at least from the top).
Expected radio_at(double s) {
  double w = 320 * s, h = 860 * s;
  return {1600 - w - 20, std::max(1000 - h - 64, 16.0), w, h};
}
Expected phone_at(double s) {
  double w = 320 * s, h = 653 * s;
  return {(1600 - w) / 2, std::max((1000 - h) / 2, 16.0), w, h};
}

TEST_F(WindowsE2E, RadioAndPhoneTakeEveryScaleUpAndDownShownAndShownAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(call("toggle_radio_overlay"), true);
  EXPECT_EQ(call("ensure_phone_overlay"), true);
  expect_at("Tessaryn Radio Overlay", radio_at(1), true);
  expect_at("Tessaryn Phone", phone_at(1), true);

  for (double s : {1.5, 0.6}) {
    SCOPED_TRACE(s);
    store_scales(1, s, s);
    expect_at("Tessaryn Radio Overlay", radio_at(s), true);
    expect_at("Tessaryn Phone", phone_at(s), true);
  }

  // Hidden while the scale changes, shown again at the new size.
  EXPECT_EQ(call("toggle_radio_overlay"), false);
  EXPECT_EQ(call("hide_phone_overlay"), true);
  ASSERT_TRUE(wait_until([&] { return display_.windows_titled("Tessaryn Phone").empty(); }, 5s));
  store_scales(1, 0.8, 0.8);
  ASSERT_TRUE(wait_until([&] { return output().find("radio=0.80") != std::string::npos; }, 5s));
  EXPECT_EQ(call("toggle_radio_overlay"), true);
  EXPECT_EQ(call("ensure_phone_overlay"), true);
  expect_at("Tessaryn Radio Overlay", radio_at(0.8), true);
  expect_at("Tessaryn Phone", phone_at(0.8), true);
}

TEST_F(WindowsE2E, RadioPresenceStripTakesATallerThenAShorterHeight) {
  ASSERT_NO_FATAL_FAILURE(start());
  // 16 from the right, centred in height.
  for (double h : {400.0, 150.0}) {
    SCOPED_TRACE(h);
    call("ensure_radio_presence_hud_overlay", {{"radio-presence-height", h}});
    expect_at("Tessaryn Radio", {1600 - 280 - 16, (1000 - h) / 2, 280, h}, false);
  }
}

TEST_F(WindowsE2E, MdtDevicePageCarriesItsClassWhileTheOverlayHasTheFocus) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(call("toggle_mdt_device_overlay"), true);
  ASSERT_TRUE(site_->wait_for_report("loaded", "/mdt/device-overlay", 15s)) << site_->dump();
  EXPECT_TRUE(page_class_becomes(1, true)) << "opened focused, the loaded page has no class";
  auto overlay = window("Veskar MDT");
  auto main = window(kMainTitle);
  ASSERT_TRUE(overlay && main);

  const auto opened = page_class_reports().size();
  ASSERT_TRUE(desktop_.focus(*main));
  EXPECT_TRUE(page_class_becomes(opened + 1, false)) << "blurred, the page keeps its class";
  ASSERT_TRUE(desktop_.focus(*overlay));
  EXPECT_TRUE(page_class_becomes(opened + 2, true)) << "refocused, the page lacks its class";
}

// Xvfb's one output becomes a RandR monitor on the right half of the screen,
// primary: every strip lands on it.
TEST_F(WindowsE2E, HudsLandOnThePrimaryMonitorAwayFromTheDesktopOrigin) {
  ASSERT_TRUE(desktop_.set_primary_monitor(800, 0, 800, 1000)) << "the X server has no RandR 1.5 monitors";
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    const char* hud;
    const char* title;
  } huds[] = {{"gps", "Tessaryn GPS"},           {"location", "Tessaryn Location"},
              {"signal", "Tessaryn Signal"},     {"dispatch", "Tessaryn Dispatch"},
              {"radio_presence", "Tessaryn Radio"}, {"bodycam", "Tessaryn Bodycam"}};
  for (const auto& h : huds) {
    SCOPED_TRACE(h.hud);
    EXPECT_EQ(call(std::string("ensure_") + h.hud + "_hud_overlay"), true);
    auto id = window(h.title);
    ASSERT_TRUE(id);
    auto at = display_.geometry(*id);
    ASSERT_TRUE(at);
    EXPECT_GE(at->x, 800) << "left of the primary monitor";
    EXPECT_LE(at->x + at->width, 1600);
    EXPECT_GE(at->y, 0);
    EXPECT_LE(at->y + at->height, 1000);
  }
  // Centred on the monitor, 12 from its top.
  expect_at("Tessaryn Signal", {800 + (800 - 480) / 2.0, 12, 480, 96}, false);
  // The radio overlay too: 20 from the monitor's right edge.
  EXPECT_EQ(call("toggle_radio_overlay"), true);
  expect_at("Tessaryn Radio Overlay", radio_at(1), true);
}

}  // namespace
}  // namespace tessaryn::e2e
