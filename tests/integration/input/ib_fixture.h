// The whole program on the headless desktop with injected keyboard and mouse
// input: the main window, a game window and another program's window, and
// the pages' records of push-to-talk edges.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/window.h"
#include "input/ptt_notify.h"
#include "integration/input/input_cases.h"
#include "integration/shell/startup_fixture.h"
#include "platform/headless/os_desktop.h"

namespace tessaryn::inputtest {

using namespace std::chrono_literals;
using headless::os_desktop;
using testing::app;
using testing::desk;

inline constexpr os::HWND kGame = 0x7001;   // title contains "Roblox"
inline constexpr os::HWND kOther = 0x7002;  // another program
inline constexpr os::HWND kMainChild = 0x7100;  // a child of the main window, titled "Roblox"

// The input tables' driver over the fake desktop: input is injected into the
// installed hooks, and a click also goes to raw input as its report.
class FakeInputDesk final : public inputcases::InputDesk {
 public:
  explicit FakeInputDesk(os::HWND main) : main_(main) {}
  bool fake() const override { return true; }

  void put_in_front(inputcases::Front front) override {
    using inputcases::Front;
    os::HWND hwnd = kOther;
    switch (front) {
      case Front::Other: hwnd = kOther; break;
      case Front::Game: hwnd = kGame; break;
      case Front::MainWindow: hwnd = main_; break;
      case Front::MainChild:
        os_desktop().add_window(kMainChild, u"Roblox", main_);
        hwnd = kMainChild;
        break;
      case Front::ShellOverlay: hwnd = desk().window_state("overlay-like").value().handle; break;
    }
    os_desktop().set_foreground_window(hwnd);
  }

  void key(std::uint32_t vk, bool up) override { ASSERT_TRUE(os_desktop().send_key(vk, up).has_value()); }

  void button(std::uint32_t down_message, std::uint16_t xbutton, bool up) override {
    // Each WM_*UP follows its WM_*DOWN.
    ASSERT_TRUE(os_desktop().send_mouse(up ? down_message + 1 : down_message, xbutton).has_value());
    const std::uint16_t flags = inputcases::raw_button_flags(down_message, xbutton, up);
    if (flags != 0) os_desktop().send_raw_mouse(flags);
  }

  bool visible(std::string_view label) override {
    const auto state = desk().window_state(label);
    return state && !state->destroyed && state->visible;
  }

 private:
  os::HWND main_;
};

class HookTest : public testing::StartupEnv {
 protected:
  void TearDown() override {
    if (running_) {
      (void)fw::request_exit(app(), 0);
      EXPECT_EQ(exit_code(), 0);
    }
    StartupEnv::TearDown();
  }

  // Starts the program; input then reaches the hooks on its main thread, and
  // another program is in front.
  void launch() {
    start_main();
    running_ = true;
    ASSERT_TRUE(desk().wait_until([] { return static_cast<bool>(app()); }));
    headless::attach_os_desktop(app());
    main_hwnd_ = desk().window_state("main").value().handle;
    os_desktop().add_window(kGame, u"Roblox");
    os_desktop().add_window(kOther, u"Notepad");
    os_desktop().set_foreground_window(kOther);
  }

  static headless::InvokeResult page_call(std::string key, nlohmann::json args) {
    return desk().invoke("main", std::move(key), args.dump()).get();
  }
  // The page's answer to a binding: "null", or the error as a JSON string.
  static std::string bind_ptt(const std::string& key) {
    return page_call("sync_radio_ptt_key", {{"key", key}}).json;
  }
  static std::string bind_toggles(const std::string& mdt, const std::string& radio, const std::string& phone) {
    return page_call("sync_overlay_toggle_keys", {{"mdtKey", mdt}, {"radioKey", radio}, {"phoneKey", phone}}).json;
  }
  static std::string error_json(const std::string& text) { return nlohmann::json(text).dump(); }

  // Runs `fn` on the main thread and waits for it.
  static void on_main(std::function<void()> fn) { ASSERT_TRUE(desk().call_on_main(std::move(fn))); }

  // Builds a plain extra window and waits for it.
  static void open_window(const std::string& label) {
    on_main([label] {
      ASSERT_TRUE(fw::build_webview_window(
          fw::new_webview_window_builder(app(), label, base::Url::parse("https://example.org/").value())));
    });
    ASSERT_TRUE(desk().wait_for_window(label).has_value());
    testing::sync();
  }

  // Both read the records once the main thread has caught up.
  static std::vector<std::string> web_messages(std::string_view label) {
    testing::sync();
    return desk().window_state(label).value_or(headless::WindowState{}).web_messages;
  }
  // How often the window's page was handed the start / stop event script.
  static long event_count(std::string_view label, bool pressed) {
    testing::sync();
    const auto state = desk().window_state(label).value_or(headless::WindowState{});
    return std::ranges::count(state.scripts, input::ptt_event_script(pressed));
  }

  static void key(std::uint32_t vk, bool up) { ASSERT_TRUE(os_desktop().send_key(vk, up).has_value()); }
  static void mouse(std::uint32_t message, std::uint16_t xbutton = 0) {
    ASSERT_TRUE(os_desktop().send_mouse(message, xbutton).has_value());
  }

  os::HWND main_hwnd_ = 0;
  bool running_ = false;
};

}  // namespace tessaryn::inputtest
