// The main window at run time: its settings, focus loss and return, the
// close that shuts the program down, overlays closing alone, and the
// focus_main_window command.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "shell/background_threads.h"
#include "framework/bridge.h"
#include "framework/window.h"
#include "overlays/hud_hide.h"
#include "site/window_lookup.h"
#include "shell/shutdown.h"
#include "site/page_scripts.h"
#include "integration/shell/startup_fixture.h"

namespace tessaryn::testing {
namespace {

using StartupWindow = StartupEnv;

std::atomic<long long> fake_now_secs{0};
std::chrono::system_clock::time_point fake_clock() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(fake_now_secs.load()));
}

std::size_t count_scripts(const std::string& label, std::string_view needle) {
  auto state = desk().window_state(label);
  if (!state) return 0;
  return static_cast<std::size_t>(std::count_if(state->scripts.begin(), state->scripts.end(),
                                                [&](const std::string& s) { return s.find(needle) != s.npos; }));
}

std::size_t count_ops(const headless::WindowState& state, std::string_view op) {
  return static_cast<std::size_t>(std::count(state.operations.begin(), state.operations.end(), op));
}

// Builds a plain window on the site from the program's main thread, as the
// overlay builders would.
void open_window(const std::string& label) {
  ASSERT_TRUE(desk().call_on_main([label] {
    auto site = base::Url::parse("https://" + std::string(settings::kProductionHost) + "/mdt/hud?shell=desktop");
    auto built = fw::build_webview_window(fw::new_webview_window_builder(app(), label, *site));
    EXPECT_TRUE(built) << built.error().text;
  }));
  ASSERT_TRUE(desk().wait_for_window(label).has_value());
}

TEST_F(StartupWindow, MainWindowSettings) {
  auto main = start_main();
  const fw::WindowSpec& spec = main.spec;
  EXPECT_EQ(spec.title, "Tessaryn MDT");
  ASSERT_TRUE(spec.inner_size && spec.min_inner_size);
  EXPECT_EQ(spec.inner_size->width, 1200);
  EXPECT_EQ(spec.inner_size->height, 800);
  EXPECT_EQ(spec.min_inner_size->width, 640);
  EXPECT_EQ(spec.min_inner_size->height, 480);
  EXPECT_FALSE(spec.max_inner_size.has_value());
  EXPECT_TRUE(spec.resizable && spec.visible && spec.center && spec.decorations && spec.focused);
  EXPECT_FALSE(spec.drag_drop);
  EXPECT_FALSE(spec.background_throttling);
  EXPECT_FALSE(spec.transparent || spec.always_on_top || spec.skip_taskbar);
  EXPECT_FALSE(spec.floats_over_fullscreen);
  EXPECT_EQ(spec.browser_args, "--autoplay-policy=no-user-gesture-required");
  EXPECT_EQ(spec.init_script, site::init_script_for("main") + shell::hotkey_poll_page_function());
  ASSERT_TRUE(spec.icon.has_value());
  EXPECT_EQ(spec.icon->width, 512u);
  EXPECT_EQ(spec.icon->height, 512u);
  EXPECT_EQ(spec.icon->rgba.size(), 512u * 512u * 4u);
  // Restored, shown and focused once built.
  EXPECT_EQ(main.operations, (std::vector<std::string>{"unminimize", "show", "focus"}));
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(StartupWindow, FocusLossStopsTransmittingAndLongAbsenceRecovers) {
  shell::set_focus_wall_clock(fake_clock);
  start_main();
  constexpr std::string_view kStop = "new CustomEvent(\"mdt-radio-ptt-stop\")";
  constexpr std::string_view kRecover = "new Event(\"tessaryn:convex-session-soft-recover\")";
  auto focus = [](long long at, bool gained) {
    fake_now_secs = at;
    desk().fire_focus("main", gained);
    sync();  // the handler has run...
    sync();  // ...and so have the scripts it queued
  };

  focus(500, true);  // no loss yet: nothing
  EXPECT_EQ(count_scripts("main", kRecover), 0u);

  struct Step {
    long long at;
    bool gained;
    std::size_t stops, recovers;  // totals after the step
  };
  const Step steps[] = {
      {1000, false, 1, 0},
      {1059, true, 1, 0},   // 59 s away
      {2000, false, 2, 0},  // a loss to anything counts
      {2060, true, 2, 1},   // 60 s away
      {3000, false, 3, 1},
      {2500, true, 3, 1},   // clock set back: away 0
      {-5, false, 4, 1},    // before the epoch: stored as 0
      {5000, true, 4, 1},   // ...so nothing on return
      {6000, false, 5, 1},
      {6100, true, 5, 2},
  };
  for (const auto& s : steps) {
    focus(s.at, s.gained);
    EXPECT_EQ(count_scripts("main", kStop), s.stops) << "at " << s.at;
    EXPECT_EQ(count_scripts("main", kRecover), s.recovers) << "at " << s.at;
  }
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(StartupWindow, ClosingMainShutsDownOnce) {
  start_main();
  const std::vector<std::string> hidden = {"location-hud", "dispatch-hud", "radio-presence-hud", "bodycam-hud"};
  const std::vector<std::string> kept = {"gps-hud", "signal-hud", "radio-overlay"};
  for (const auto& label : hidden) open_window(label);
  for (const auto& label : kept) open_window(label);

  // The second request arrives after the shutdown has begun.
  desk().request_close("main");
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);

  for (const auto& label : hidden) {
    auto state = desk().window_state(label);
    ASSERT_TRUE(state) << label;
    EXPECT_EQ(count_ops(*state, "hide"), 1u) << label;
    EXPECT_TRUE(state->destroyed) << label;
  }
  for (const auto& label : kept) {
    auto state = desk().window_state(label);
    ASSERT_TRUE(state) << label;
    EXPECT_EQ(count_ops(*state, "hide"), 0u) << label;
    EXPECT_TRUE(state->destroyed) << label;
  }
  auto main = desk().window_state("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->destroyed);
  // The hides come first, in this order, before any window is destroyed.
  std::vector<std::string> hides;
  for (const auto& entry : desk().operation_log()) {
    if (entry.ends_with(" hide")) hides.push_back(entry);
    if (entry.ends_with(" destroy")) break;
  }
  EXPECT_EQ(hides, (std::vector<std::string>{"location-hud hide", "dispatch-hud hide", "radio-presence-hud hide",
                                              "bodycam-hud hide"}));
}

TEST_F(StartupWindow, ClosingAnOverlayClosesOnlyIt) {
  start_main();
  open_window("radio-overlay");
  desk().request_close("radio-overlay");
  ASSERT_TRUE(desk().wait_until([] { return desk().window_state("radio-overlay")->destroyed; }));
  sync();
  EXPECT_FALSE(desk().window_state("main")->destroyed);
  // The program is still running, and the main window's close still shuts it down.
  open_window("bodycam-hud");
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
  EXPECT_EQ(count_ops(*desk().window_state("bodycam-hud"), "hide"), 1u);
}

std::string invoke(const std::string& label, const std::string& key, const std::string& args = "{}") {
  auto result = desk().invoke(label, key, args).get();
  EXPECT_TRUE(result.answered) << key;
  return (result.ok ? "ok " : "error ") + result.json;
}

TEST_F(StartupWindow, FocusMainWindowRestoresMinimized) {
  start_main();
  ASSERT_TRUE(desk().call_on_main([] {
    (void)fw::send_window_message(*fw::get_webview_window(app(), "main"), fw::minimize_window());
  }));
  EXPECT_EQ(invoke("main", "focus_main_window"), "ok null");
  auto main = desk().window_state("main");
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->visible && main->focused);
  EXPECT_EQ(main->operations,
            (std::vector<std::string>{"unminimize", "show", "focus", "minimize", "unminimize", "show", "focus"}));
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(StartupWindow, FocusMainWindowRecreatesMissingWindow) {
  std::filesystem::create_directories(app_dir());
  start_main();
  open_window("radio-overlay");
  ASSERT_TRUE(desk().call_on_main(
      [] { (void)fw::post_event_loop_message(*fw::get_webview_window(app(), "main"), fw::destroy_window()); }));
  ASSERT_TRUE(desk().wait_until([] { return desk().window_state("main")->destroyed; }));

  // A failed re-creation answers the bare error text.
  desk().fail_next_creation("no web view today");
  EXPECT_EQ(invoke("radio-overlay", "focus_main_window"), "error \"no web view today\"");

  EXPECT_EQ(invoke("radio-overlay", "focus_main_window"), "ok null");
  auto main = desk().window_state("main");
  ASSERT_TRUE(main && !main->destroyed);
  EXPECT_EQ(main->spec.url.href(), "https://" + std::string(settings::kProductionHost) +
                                       "/select-department?return=/mdt&shell=desktop");
  EXPECT_EQ(main->operations,
            (std::vector<std::string>{"unminimize", "show", "focus", "unminimize", "show", "focus"}));
  const std::string log = read_file(log_path());
  EXPECT_NE(log.find("main window created"), log.rfind("main window created"));

  // The new window has its own event handler: closing it shuts the program down.
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
  EXPECT_TRUE(desk().window_state("radio-overlay")->destroyed);
}

TEST_F(StartupWindow, HudLookupAndHide) {
  start_main();
  open_window("gps-hud");
  fw::AppHandle handle = app();

  for (const char* near_miss : {"GPS-HUD", "gps-hud ", "gps", "gps-hud-x", ""}) {
    EXPECT_FALSE(site::find_webview_window(handle, near_miss).has_value()) << '"' << near_miss << '"';
  }
  auto first = site::find_webview_window(handle, "gps-hud");
  auto second = site::find_webview_window(handle, "gps-hud");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->label(), "gps-hud");
  EXPECT_TRUE(*first == *second);

  // Through the page: an absent strip is fine and nothing is created; a
  // present one is hidden, again and again.
  EXPECT_EQ(invoke("main", "hide_bodycam_hud_overlay"), "ok null");
  EXPECT_FALSE(desk().window_state("bodycam-hud").has_value());
  EXPECT_EQ(invoke("main", "hide_gps_hud_overlay"), "ok null");
  EXPECT_EQ(invoke("main", "hide_gps_hud_overlay"), "ok null");
  auto gps = desk().window_state("gps-hud");
  EXPECT_FALSE(gps->visible);
  EXPECT_FALSE(gps->destroyed);
  EXPECT_EQ(count_ops(*gps, "hide"), 2u);

  // Once the loop has stopped, a hide from another thread cannot be delivered.
  open_window("location-hud");
  desk().stop_loop(0);
  EXPECT_EQ(exit_code(), 0);
  EXPECT_EQ(overlays::hide_location_hud_overlay(handle),
            std::unexpected(std::string("runtime error: failed to send message to the webview")));
  EXPECT_TRUE(overlays::hide_dispatch_hud_overlay(handle).has_value());  // absent: still fine
}

}  // namespace
}  // namespace tessaryn::testing
