// Every overlay and HUD command of the real program, called through the demo
// site's control page, checked from outside through the X server: the window
// is there (or gone) with its size, place, keep-above, skip-taskbar,
// click-through and opacity. One case per process.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/control_page_test.h"
#include "e2e/harness.h"
#include "e2e/overlay_looks.h"
#include "e2e/x11_probe.h"
#include "platform/linux/web_painting.h"

namespace tessaryn::e2e {
namespace {

using nlohmann::json;

constexpr auto kSettleTimeout = 5s;

const Look kRadioPresence400{"Tessaryn Radio", kScreenWidth - 280 - 16, centred(kScreenHeight, 400), 280, 400,
                             true, true, std::nullopt};

// One click on the control page: the command's answer (`refusal` when the
// access tables turn it away; none for a control that only stores settings,
// whose effect shows in the program's output), then the windows as they must
// end up.
struct Step {
  std::string control{};
  json set = json::object();
  json answer = nullptr;
  std::string refusal{};
  bool command = true;
  std::string wait_output{};
  std::vector<Look> shown{};
  std::vector<const char*> gone{};
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::string refused(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

std::vector<Step> hud_steps(const std::string& hud, const Look& look, const Look& built, json set = json::object()) {
  const std::string ensure = "ensure_" + hud + "_hud_overlay", hide = "hide_" + hud + "_hud_overlay";
  return {
      {.control = ensure, .set = set, .answer = true, .shown = {built}},
      {.control = ensure, .set = set, .answer = false, .shown = {look}},
      {.control = hide, .gone = {look.title}},
      {.control = hide, .gone = {look.title}},
      {.control = ensure, .set = set, .answer = false, .shown = {look}},
  };
}

// The overlays at scales 1.2 (MDT device, centred when built), 1.1 (radio)
// and 1.25 (phone).
const Look kMdtDeviceLarger{"Veskar MDT", centred(kScreenWidth, 984), centred(kScreenHeight, 660.3097137494134),
                            984, 660.3097137494134, false, false, 255};
const Look kRadioLarger{"Tessaryn Radio Overlay", kScreenWidth - 352 - 20, 16, 352, 946, true, false, std::nullopt};
const Look kPhoneLarger{"Tessaryn Phone", centred(kScreenWidth, 400), centred(kScreenHeight, 816.25), 400, 816.25,
                        true, false, std::nullopt};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"MdtDevice",
       {
           {.control = "toggle_mdt_device_overlay", .answer = true, .shown = {kMdtDevice}},
           {.control = "focus_main_window", .shown = {kMdtDevice.with_alpha(128)}},
           {.control = "hide_mdt_device_overlay", .answer = true, .gone = {kMdtDevice.title}},
           {.control = "hide_mdt_device_overlay", .answer = false, .gone = {kMdtDevice.title}},
           {.control = "toggle_mdt_device_overlay", .answer = true, .shown = {kMdtDevice}},
           {.control = "toggle_mdt_device_overlay", .answer = false, .gone = {kMdtDevice.title}},
       }},
      {"MiniMdt",
       {
           {.control = "toggle_mini_mdt_overlay", .answer = true, .shown = {kMiniMdt}},
           {.control = "focus_main_window", .shown = {kMiniMdt.with_alpha(102)}},
           {.control = "toggle_mini_mdt_overlay", .answer = false, .gone = {kMiniMdt.title}},
       }},
      {"Radio",
       {
           {.control = "toggle_radio_overlay", .answer = true, .shown = {kRadio}},
           {.control = "toggle_radio_overlay", .answer = false, .gone = {kRadio.title}},
           {.control = "toggle_radio_overlay", .answer = true, .shown = {kRadio}},
           {.control = "hide_radio_overlay", .answer = true, .gone = {kRadio.title}},
           {.control = "hide_radio_overlay", .answer = false, .gone = {kRadio.title}},
       }},
      {"Phone",
       {
           {.control = "ensure_phone_overlay", .set = {{"phone-focus", "true"}}, .answer = true, .shown = {kPhone}},
           {.control = "ensure_phone_overlay", .answer = false, .shown = {kPhone}},
           {.control = "hide_phone_overlay", .answer = true, .gone = {kPhone.title}},
           {.control = "focus_phone_overlay", .answer = false, .gone = {kPhone.title}},
           {.control = "ensure_phone_overlay", .set = {{"phone-focus", ""}}, .answer = true, .shown = {kPhone}},
           {.control = "focus_phone_overlay", .answer = true, .shown = {kPhone}},
           {.control = "toggle_phone_overlay", .answer = false, .gone = {kPhone.title}},
           {.control = "toggle_phone_overlay", .answer = true, .shown = {kPhone}},
       }},
      {"PhoneByToggle",
       {
           {.control = "toggle_phone_overlay", .answer = true, .shown = {kPhone}},
           {.control = "hide_phone_overlay", .answer = true, .gone = {kPhone.title}},
       }},
      {"LensIsGrantedToNoWindow",
       {
           {.control = "toggle_veskar_lens_overlay", .refusal = refused("toggle_veskar_lens_overlay"),
            .gone = {"Veskar Lens"}},
           {.control = "close_veskar_lens_overlay", .refusal = refused("close_veskar_lens_overlay")},
       }},
      // Scales stored by the page reach overlays opened later and those open.
      {"StoredScales",
       {
           {.control = "store-scales",
            .set = {{"mdt-scale", "1.2"}, {"radio-scale", "1.1"}, {"phone-scale", "1.25"}},
            .command = false,
            .wait_output = "overlay window scales synced (mdt=1.20, radio=1.10, phone=1.25)"},
           {.control = "toggle_mdt_device_overlay", .answer = true, .shown = {kMdtDeviceLarger}},
           {.control = "toggle_radio_overlay", .answer = true,
            .shown = {kRadioLarger, kMdtDeviceLarger.with_alpha(128)}},
           {.control = "ensure_phone_overlay", .answer = true, .shown = {kPhoneLarger}},
           {.control = "store-scales",
            .set = {{"mdt-scale", "1"}, {"radio-scale", "1"}, {"phone-scale", "1"}},
            .command = false,
            .wait_output = "overlay window scales synced (mdt=1.00, radio=1.00, phone=1.00)",
            // The MDT device keeps its place.
            .shown = {kRadio, kPhone,
                      Look{kMdtDevice.title, kMdtDeviceLarger.x, kMdtDeviceLarger.y, kMdtDevice.width,
                           kMdtDevice.height, false, false, 128}}},
       }},
      {"GpsHud", hud_steps("gps", kGps, kGps)},
      {"LocationHud", hud_steps("location", kLocation, kLocation)},
      {"SignalHud", hud_steps("signal", kSignal, kSignal)},
      {"BodycamHud", hud_steps("bodycam", kBodycam, kBodycam)},
      // A new dispatch strip takes clicks until a later call refreshes it.
      {"DispatchHud", hud_steps("dispatch", kDispatch, kDispatch.taking_clicks())},
      {"RadioPresenceHud", hud_steps("radio_presence", kRadioPresence, kRadioPresence)},
      {"RadioPresenceHudHeight",
       hud_steps("radio_presence", kRadioPresence400, kRadioPresence400, {{"radio-presence-height", "400"}})},
  };
  return all;
}

// Within a pixel of `want`: the window layer rounds fractional sizes and places.
bool about(int got, double want) { return std::fabs(got - want) < 1.0; }

std::string describe(const ScreenRect& r, const WindowHints& h) {
  std::ostringstream out;
  out << r.width << "x" << r.height << "+" << r.x << "+" << r.y << " state [";
  for (const auto& s : h.state) out << " " << s;
  out << " ] " << (h.takes_clicks ? "takes clicks" : "click-through") << " opacity ";
  if (h.opacity) out << std::hex << "0x" << *h.opacity;
  else out << "none";
  return out.str();
}

class OverlayE2E : public ControlPageTest<::testing::TestWithParam<Case>> {
 protected:
  // Clicks the step's control and checks the command's answer.
  void click(const Step& step) {
    auto done = site_->run({{"set", step.set}, {"click", step.control}}, 10s);
    ASSERT_TRUE(done) << step.control << " was not run; site log:\n" << site_->dump();
    ASSERT_EQ((*done)["ok"], true) << *done;
    if (!step.wait_output.empty()) {
      EXPECT_TRUE(wait_until([&] { return output().find(step.wait_output) != std::string::npos; }, 10s))
          << "no \"" << step.wait_output << "\" in the program's output:\n" << output();
    }
    if (!step.command) return;
    auto call = site_->call_of((*done)["index"].get<int>(), 1s);
    ASSERT_TRUE(call) << "no answer to " << step.control << "; site log:\n" << site_->dump();
    if (!step.refusal.empty()) {
      EXPECT_EQ((*call)["ok"], false) << *call;
      EXPECT_EQ((*call)["error"], step.refusal) << *call;
    } else {
      EXPECT_EQ((*call)["ok"], true) << *call;
      EXPECT_EQ((*call)["value"], step.answer) << *call;
    }
  }

  // Waits until the window titled `look.title` is mapped and looks as it
  // should, then reports each difference.
  void expect_shown(const Look& look) {
    std::optional<ScreenRect> frame;
    std::optional<WindowHints> hints;
    auto matches = [&] {
      auto windows = display_.windows_titled(look.title);
      if (windows.size() != 1) return false;
      frame = display_.geometry(windows.front());
      hints = display_.hints(windows.front());
      if (!frame || !hints) return false;
      const unsigned long opacity = look.alpha ? *look.alpha * 0x01010101ul : 0;
      return about(frame->x, look.x) && about(frame->y, look.y) && about(frame->width, look.width) &&
             about(frame->height, look.height) && hints->has_state("_NET_WM_STATE_ABOVE") &&
             hints->has_state("_NET_WM_STATE_SKIP_TASKBAR") == look.skip_taskbar &&
             hints->takes_clicks == !look.click_through && hints->opacity.has_value() == look.alpha.has_value() &&
             (!look.alpha || *hints->opacity == opacity);
    };
    if (wait_until(matches, kSettleTimeout)) return;
    ASSERT_TRUE(frame && hints) << "no one mapped window titled \"" << look.title << "\"";
    std::ostringstream want;
    want << look.width << "x" << look.height << "+" << look.x << "+" << look.y << (look.skip_taskbar ? " skip-taskbar" : "")
         << (look.click_through ? " click-through" : " takes clicks") << " alpha "
         << (look.alpha ? std::to_string(*look.alpha) : "none");
    ADD_FAILURE() << "\"" << look.title << "\" is " << describe(*frame, *hints) << "\n  wanted " << want.str()
                  << " and keep-above";
  }

  void expect_gone(const char* title) {
    EXPECT_TRUE(wait_until([&] { return display_.windows_titled(title).empty(); }, kSettleTimeout))
        << "\"" << title << "\" is still on screen";
  }

  Display display_;
};

TEST_P(OverlayE2E, EachCommandLeavesItsWindowAsItsRulesSay) {
  ASSERT_TRUE(display_.ok());
  ASSERT_NO_FATAL_FAILURE(start());
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(step.control + (step.set.empty() ? "" : " with " + step.set.dump()));
    ASSERT_NO_FATAL_FAILURE(click(step));
    for (const Look& look : step.shown) ASSERT_NO_FATAL_FAILURE(expect_shown(look));
    for (const char* title : step.gone) expect_gone(title);
  }
  EXPECT_TRUE(shell().running()) << output();
}

// The value of `name` in the environment `pid` started with; none when unset.
std::optional<std::string> environment_of(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(file, entry, '\0');) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

INSTANTIATE_TEST_SUITE_P(Commands, OverlayE2E, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

class SharedWebProcessE2E : public ControlPageTest<> {};

// Every overlay and HUD strip shows a page of the main window's site, in the
// main window's web process: one for them all, counted from outside.
TEST_F(SharedWebProcessE2E, OneWebProcessServesTheMainWindowAndEveryOverlay) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<std::pair<std::string, std::string>> opened = {
      {"toggle_mdt_device_overlay", "/mdt/device-overlay"},  {"toggle_mini_mdt_overlay", "/mdt/mini-overlay"},
      {"toggle_radio_overlay", "/mdt/radio-overlay"},        {"ensure_phone_overlay", "/mdt/phone-overlay"},
      {"ensure_gps_hud_overlay", "/mdt/gps-hud"},            {"ensure_location_hud_overlay", "/mdt/location-hud"},
      {"ensure_signal_hud_overlay", "/mdt/signal-hud"},      {"ensure_bodycam_hud_overlay", "/mdt/bodycam-hud"},
      {"ensure_dispatch_hud_overlay", "/mdt/dispatch-hud"},  {"ensure_radio_presence_hud_overlay", "/mdt/radio-presence-hud"},
  };
  for (const auto& [control, page] : opened) {
    auto done = site_->run({{"click", control}}, 10s);
    ASSERT_TRUE(done && (*done)["ok"] == true) << control << " was not run; site log:\n" << site_->dump();
    auto call = site_->call_of((*done)["index"].get<int>(), 5s);
    ASSERT_TRUE(call && (*call)["ok"] == true) << control << ": " << (call ? call->dump() : "no answer");
  }
  // Each page has loaded, so each has the process it is shown by.
  for (const auto& [control, page] : opened) {
    EXPECT_TRUE(site_->wait_for_report("loaded", page, kStartTimeout)) << page << " never reported";
  }
  EXPECT_EQ(web_processes_under(shell().pid()).size(), 1u);
  EXPECT_TRUE(shell().running()) << output();
}

// The shared web process killed under the main window, two overlays and two
// strips: the program says so on one line, fails the call the process left
// unanswered, shows every page again in one new process and answers calls;
// the second death likewise; the third within a minute ends the program with
// its fatal box.
class WebProcessDeathE2E : public ControlPageTest<> {
 protected:
  using Ms = std::chrono::milliseconds;
  static std::int64_t now_ms() {
    return std::chrono::duration_cast<Ms>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  // Kills the one web process, then waits for every page to be shown again,
  // by one web process, and for a call to be answered.
  void kill_and_expect_recovery(const std::vector<std::string>& pages) {
    const std::int64_t killed_at = now_ms();
    ASSERT_NO_FATAL_FAILURE(kill_web_process());
    for (const std::string& page : pages) {
      EXPECT_TRUE(site_->wait_for(
          [&](const json& e) {
            return e.value("time", std::int64_t{0}) >= killed_at && e.contains("report") &&
                   e["report"].value("kind", "") == "loaded" && e["report"].value("page", "").starts_with(page);
          },
          10s))
          << page << " was not shown again; output:\n" << output();
    }
    std::vector<pid_t> processes;
    EXPECT_TRUE(wait_until([&] { return (processes = web_processes_under(shell().pid())).size() == 1; }, 5s))
        << processes.size() << " web processes";
    auto done = site_->run({{"click", "get_desktop_site_channel"}}, 10s);
    ASSERT_TRUE(done && (*done)["ok"] == true) << "site log:\n" << site_->dump();
    auto call = site_->call_of((*done)["index"].get<int>(), 5s);
    EXPECT_TRUE(call && (*call)["ok"] == true) << (call ? call->dump() : "no answer after the recovery");
    EXPECT_TRUE(shell().running()) << output();
  }

  void kill_web_process() {
    const auto processes = web_processes_under(shell().pid());
    ASSERT_EQ(processes.size(), 1u);
    ASSERT_EQ(::kill(processes.front(), SIGKILL), 0);
  }

  std::size_t count_of(const std::string& text) {
    const std::string out = output();
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(WebProcessDeathE2E, EveryWindowComesBackInOneProcessUntilTheProcessKeepsDying) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<std::pair<std::string, std::string>> opened = {
      {"toggle_mdt_device_overlay", "/mdt/device-overlay"},
      {"ensure_phone_overlay", "/mdt/phone-overlay"},
      {"ensure_gps_hud_overlay", "/mdt/gps-hud"},
      {"ensure_signal_hud_overlay", "/mdt/signal-hud"},
  };
  std::vector<std::string> pages = {kControlPage};
  for (const auto& [control, page] : opened) {
    auto done = site_->run({{"click", control}}, 10s);
    ASSERT_TRUE(done && (*done)["ok"] == true) << control << " was not run; site log:\n" << site_->dump();
    ASSERT_TRUE(site_->wait_for_report("loaded", page, kStartTimeout)) << page << " never reported";
    pages.push_back(page);
  }

  ASSERT_NO_FATAL_FAILURE(kill_and_expect_recovery(pages));
  EXPECT_EQ(count_of("\n[tessaryn-desktop] the web process crashed: reloading 5 windows, "), 1u) << output();

  ASSERT_NO_FATAL_FAILURE(kill_and_expect_recovery(pages));
  EXPECT_EQ(count_of("\n[tessaryn-desktop] the web process crashed: reloading"), 2u) << output();

  // The third death within a minute: no more reloading, the fatal box.
  ASSERT_NO_FATAL_FAILURE(kill_web_process());
  const std::string fatal = "Tessaryn stopped: the web process ended 3 times within 60 seconds (the last time it crashed)";
  EXPECT_TRUE(wait_until([&] { return count_of("[tessaryn-startup] FATAL: " + fatal + "\n") == 1; }, 10s)) << output();
  Display display;
  std::vector<unsigned long> boxes;
  ASSERT_TRUE(wait_until([&] { return (boxes = display.windows_titled("Tessaryn")).size() == 1; }, 10s));
  EXPECT_TRUE(shell().running()) << "the program did not wait for the box";
  display.request_close(boxes.front());
  EXPECT_EQ(shell().wait_exit(10s), 101) << output();
  EXPECT_EQ(count_of("\n[tessaryn-desktop] the web process crashed: reloading"), 2u) << output();
}

// Without a GPU the pages are painted on the CPU (software GL would keep GL
// buffers for every page); with one, the engine's default stays. A choice
// already in the environment is the user's and is kept.
class WebPaintingE2E : public ControlPageTest<> {
 protected:
  std::optional<std::string> painting_of_web_process() {
    std::vector<pid_t> found;
    wait_until([&] { return !(found = web_processes_under(shell().pid())).empty(); }, 10s);
    if (found.empty()) return "no web process";
    return environment_of(found.front(), "WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  }
};

TEST_F(WebPaintingE2E, TheWebProcessPaintsOnTheCpuOnlyWithoutAGpu) {
  ASSERT_NO_FATAL_FAILURE(start());
  const bool gpu = linux_backend::gpu_can_render("/dev", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
  EXPECT_EQ(painting_of_web_process(), gpu ? std::nullopt : std::optional<std::string>("1"));

  // An overlay, shown by the same web process, paints its page on the screen.
  auto done = site_->run({{"click", "toggle_mdt_device_overlay"}}, 10s);
  ASSERT_TRUE(done && (*done)["ok"] == true) << "site log:\n" << site_->dump();
  ASSERT_TRUE(site_->wait_for_report("loaded", "/mdt/device-overlay", kStartTimeout)) << site_->dump();
  Display display;
  ASSERT_TRUE(display.ok());
  std::optional<ScreenRect> frame;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto windows = display.windows_titled(kMdtDevice.title);
        return windows.size() == 1 && (frame = display.geometry(windows.front()));
      },
      kSettleTimeout));
  std::string error;
  std::optional<Screenshot> shot;
  const bool painted = wait_until(
      [&] {
        shot = Screenshot::take((home_.root() / "overlay.png").string(), &error);
        return shot && near(shot->at(frame->x + 120, frame->y + 120), kMarker);
      },
      10s);
  ASSERT_TRUE(shot) << error;
  EXPECT_TRUE(painted) << "no marker at the overlay's 40,40: found " << to_string(shot->at(frame->x + 120, frame->y + 120));
}

TEST_F(WebPaintingE2E, TheUsersOwnChoiceIsKept) {
  ASSERT_NO_FATAL_FAILURE(start({{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}));
  EXPECT_EQ(painting_of_web_process(), std::optional<std::string>("0"));
}

}  // namespace
}  // namespace tessaryn::e2e
