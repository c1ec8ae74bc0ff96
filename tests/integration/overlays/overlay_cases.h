// The overlays' windows on the whole program, as tables of cases with their
// expected results, run by two drivers: one over the headless fake desktop
// and one over Win32 under Wine. What the tables check of a window (its
// layered style and alpha, whether it is shown, whether clicks pass through
// it) a driver reads back from its desktop; the page side and the toggles
// are the headless desktop's on both.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/window.h"
#include "integration/page_side.h"
#include "overlays/overlay_window.h"
#include "overlays/toggles.h"
#include "platform/os.h"
#include "site/page_scripts.h"

namespace tessaryn::overlaycases {

using overlays::OverlayResult;
using pageside::app;
using pageside::desk;
using pageside::sync;

// A primary monitor at the desktop origin unless `at` says otherwise.
inline fw::Monitor monitor(std::uint32_t width, std::uint32_t height, double scale, fw::PhysicalPosition at = {}) {
  fw::Monitor m;
  m.size = {width, height};
  m.position = at;
  m.work_area_size = {width, height - 40};
  m.scale_factor = scale;
  return m;
}

inline std::string size_op(double w, double h) { return fmt::format("set_size {}x{}", w, h); }
inline std::string min_op(double w, double h) { return fmt::format("set_min_size {}x{}", w, h); }
inline std::string max_op(double w, double h) { return fmt::format("set_max_size {}x{}", w, h); }
inline std::string position_op(double x, double y) { return fmt::format("set_position {},{}", x, y); }
inline std::vector<std::string> pinned_ops(double w, double h, double x, double y) {
  return {size_op(w, h), min_op(w, h), max_op(w, h), position_op(x, y)};
}

struct ClosingOverlay {
  std::string label;
  std::function<OverlayResult(fw::AppHandle)> toggle;
  std::string path;
  std::string title;
  fw::LogicalSize inner;
  fw::LogicalSize min;
  std::optional<fw::LogicalSize> max;
  bool resizable;
  bool maximizable;
  std::uint8_t faded_alpha;
  bool page_class;  // the MDT device tells its page whether it has the focus
  std::vector<std::string> opening_lines;  // {invoked, opening (without URL), built}
  std::vector<std::string> closing_lines;
};

inline std::vector<ClosingOverlay> closing_overlays() {
  const fw::LogicalSize mdt{820, 550.2580947911779};
  return {
      {"mdt-device-overlay", overlays::toggle_mdt_device_window, "/mdt/device-overlay", "Veskar MDT", mdt, mdt, mdt,
       false, false, 128, true,
       {"[tessaryn-overlay] toggle mdt device invoked", "[tessaryn-overlay] opening mdt device overlay at ",
        "[tessaryn-overlay] mdt device overlay built (label=mdt-device-overlay)"},
       {"[tessaryn-overlay] toggle mdt device invoked", "[tessaryn-overlay] mdt device overlay found -> closing"}},
      {"veskar-lens-overlay", overlays::toggle_veskar_lens_window, "/mdt/veskar-lens", "Veskar Lens", {1000, 640},
       {380, 420}, std::nullopt, true, true, 102, false,
       {"[veskar-lens] toggle invoked", "[veskar-lens] opening overlay at ",
        "[veskar-lens] overlay window built (label=veskar-lens-overlay)"},
       {"[veskar-lens] toggle invoked", "[veskar-lens] existing overlay found -> closing"}},
      {"mini-mdt-overlay", overlays::toggle_mini_mdt_overlay, "/mdt/mini-overlay", "Tessaryn Overlay", {380, 540},
       {280, 320}, std::nullopt, true, true, 102, false,
       {"[tessaryn-overlay] toggle invoked", "[tessaryn-overlay] opening mini overlay at ",
        "[tessaryn-overlay] mini overlay window built (label=mini-mdt-overlay)"},
       {"[tessaryn-overlay] toggle invoked", "[tessaryn-overlay] existing overlay found -> closing"}},
  };
}

inline std::vector<std::string> refresh_ops(double w, double h, double x, double y) {
  return {size_op(w, h), position_op(x, y), "ignore_cursor on", "show", "unminimize"};
}

struct Strip {
  std::string command;
  std::string args;
  std::string label;
  std::string path;
  std::string title;
  std::string_view background;
  fw::LogicalSize inner, min, max;
  fw::LogicalSize created;  // the requested size clamped into min..max
  fw::LogicalPosition at;   // on a 1920 x 1080 monitor at scale 1
  fw::LogicalPosition fallback;
  bool click_through_when_built;
  std::vector<std::string> ops_after_build;
};

inline std::vector<Strip> strips() {
  using site::TRANSPARENT_BG_NO_MENU_SCRIPT;
  using site::TRANSPARENT_BG_SCRIPT;
  return {
      {"ensure_gps_hud_overlay", "{}", "gps-hud", "/mdt/gps-hud", "Tessaryn GPS", TRANSPARENT_BG_NO_MENU_SCRIPT,
       {220, 220}, {240, 240}, {520, 520}, {240, 240}, {24, 832}, {24, 480}, true, {"ignore_cursor on"}},
      {"ensure_location_hud_overlay", "{}", "location-hud", "/mdt/location-hud", "Tessaryn Location",
       TRANSPARENT_BG_SCRIPT, {268, 172}, {220, 72}, {300, 240}, {268, 172}, {246, 880}, {246, 20}, true,
       refresh_ops(268, 172, 246, 880)},
      {"ensure_signal_hud_overlay", "{}", "signal-hud", "/mdt/signal-hud", "Tessaryn Signal", TRANSPARENT_BG_SCRIPT,
       {480, 96}, {360, 56}, {520, 96}, {480, 96}, {720, 12}, {400, 12}, true, {"ignore_cursor on"}},
      {"ensure_dispatch_hud_overlay", "{}", "dispatch-hud", "/mdt/dispatch-hud", "Tessaryn Dispatch",
       TRANSPARENT_BG_SCRIPT, {300, 216}, {280, 120}, {340, 280}, {300, 216}, {14, 608}, {14, 400}, false, {}},
      {"ensure_radio_presence_hud_overlay", "{}", "radio-presence-hud", "/mdt/radio-presence-hud",
       "Tessaryn Radio", TRANSPARENT_BG_SCRIPT, {280, 280}, {240, 72}, {300, 420}, {280, 280}, {1624, 400},
       {16, 540}, true, refresh_ops(280, 280, 1624, 400)},
  };
}

// What a driver reads back of an overlay's window from its desktop.
struct Layered {
  os::LONG_PTR ex_style = 0;
  std::optional<std::uint8_t> alpha;  // none: no layered alpha set
  std::uint32_t flags = 0;
};

class OverlayDesk {
 public:
  virtual ~OverlayDesk() = default;
  virtual Layered layered(std::string_view label) = 0;
  virtual bool visible(std::string_view label) = 0;
  // The window exists (built and not destroyed).
  virtual bool exists(std::string_view label) = 0;
  // Clicks pass through the window.
  virtual bool click_through(std::string_view label) = 0;
};

// Runs `fn` on a thread other than the main thread, as the page's tasks and
// the toggle keys run toggles, and waits for its result.
template <class F>
auto on_worker(F fn) {
  return std::async(std::launch::async, std::move(fn)).get();
}

inline void focus(const std::string& label, bool focused) {
  desk().fire_focus(label, focused);
  sync();
}

// The closing overlays open layered and opaque, fade to their alpha when they
// lose the focus and come back when they get it, and close on the next
// toggle; the radio is never faded.
inline void fade_follows_the_focus(OverlayDesk& d) {
  for (const auto& o : closing_overlays()) {
    SCOPED_TRACE(o.label);
    ASSERT_EQ(on_worker([&] { return o.toggle(app()); }), OverlayResult(true));
    sync();
    Layered opened = d.layered(o.label);
    EXPECT_NE(opened.ex_style & os::WS_EX_LAYERED, 0);
    EXPECT_EQ(opened.alpha, std::optional<std::uint8_t>(255));
    EXPECT_EQ(opened.flags, os::LWA_ALPHA);
    for (const bool focused : {false, false, true, false}) {
      focus(o.label, focused);
      const Layered now = d.layered(o.label);
      EXPECT_EQ(now.alpha, std::optional<std::uint8_t>(focused ? 255 : o.faded_alpha)) << focused;
      EXPECT_EQ(now.flags, os::LWA_ALPHA);
      EXPECT_NE(now.ex_style & os::WS_EX_LAYERED, 0);
    }
    ASSERT_EQ(on_worker([&] { return o.toggle(app()); }), OverlayResult(false));
    EXPECT_TRUE(desk().wait_until([&] { return !d.exists(o.label); }));
  }
  ASSERT_EQ(on_worker([] { return overlays::toggle_radio_window(app()); }), OverlayResult(true));
  focus("radio-overlay", false);
  EXPECT_FALSE(d.layered("radio-overlay").alpha);
}

// What the second toggle of an open overlay does to its window.
enum class Second { Hides, Closes };
struct ShowHideCase {
  std::string label;
  std::function<OverlayResult(fw::AppHandle)> toggle;
  Second second;
};

inline std::vector<ShowHideCase> show_hide_cases() {
  return {
      {"radio-overlay", overlays::toggle_radio_window, Second::Hides},
      {"phone-overlay", overlays::toggle_phone_window, Second::Hides},
      {"mdt-device-overlay", overlays::toggle_mdt_device_window, Second::Closes},
      {"veskar-lens-overlay", overlays::toggle_veskar_lens_window, Second::Closes},
      {"mini-mdt-overlay", overlays::toggle_mini_mdt_overlay, Second::Closes},
  };
}

// A toggle shows the overlay; the next hides it (the window stays, and the
// one after shows it again) or closes it.
inline void toggles_show_hide_and_close(OverlayDesk& d) {
  for (const auto& c : show_hide_cases()) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(on_worker([&] { return c.toggle(app()); }), OverlayResult(true));
    sync();
    EXPECT_TRUE(d.exists(c.label));
    EXPECT_TRUE(d.visible(c.label));
    const auto handle = desk().window_state(c.label).value().handle;
    ASSERT_EQ(on_worker([&] { return c.toggle(app()); }), OverlayResult(false));
    if (c.second == Second::Closes) {
      EXPECT_TRUE(desk().wait_until([&] { return !d.exists(c.label); }));
      continue;
    }
    sync();
    EXPECT_TRUE(d.exists(c.label));
    EXPECT_FALSE(d.visible(c.label));
    ASSERT_EQ(on_worker([&] { return c.toggle(app()); }), OverlayResult(true));
    sync();
    EXPECT_TRUE(d.visible(c.label));
    EXPECT_EQ(desk().window_state(c.label).value().handle, handle) << "the same window";
  }
}

// The HUD strips are built click-through (the dispatch strip not), and a
// later call makes every strip click-through.
inline void strips_are_click_through(OverlayDesk& d) {
  for (const auto& s : strips()) {
    SCOPED_TRACE(s.label);
    for (const bool first : {true, false}) {
      const auto got = pageside::page_call(s.command, s.args);
      ASSERT_TRUE(got.answered);
      EXPECT_EQ(got.json, first ? "true" : "false");
      sync();
      EXPECT_TRUE(d.exists(s.label));
      EXPECT_EQ(d.click_through(s.label), first ? s.click_through_when_built : true) << first;
    }
  }
}

}  // namespace tessaryn::overlaycases
