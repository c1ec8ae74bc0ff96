// The whole program on the headless desktop, for the tests of links,
// navigation, commands and background threads: the start-up fixture plus the
// page's and the system's side of those.
#pragma once

#include <algorithm>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "framework/window.h"

#include "startup_fixture.h"

namespace tessaryn::cmdtest {

using namespace std::chrono_literals;
using testing::app;
using testing::desk;
using testing::read_file;
using testing::sync;

class CommandTest : public testing::StartupEnv {
 protected:
  void TearDown() override {
    if (running_) {
      desk().request_close("main");
      EXPECT_EQ(exit_code(), 0);
    }
    StartupEnv::TearDown();
  }

  // Starts the program and waits for its main window and its handle.
  void launch(std::vector<std::string> argv = {"tessaryn"}) {
    start_main(std::move(argv));
    running_ = true;
    ASSERT_TRUE(desk().wait_until([] { return static_cast<bool>(app()); }));
  }
  // The program ended by itself; its exit code.
  int ended() {
    running_ = false;
    return exit_code();
  }

  // The site the program chose: the production origin.
  static std::string site() { return "https://" + std::string(settings::kProductionHost); }

  static headless::WindowState window(std::string_view label) {
    auto state = desk().window_state(label);
    EXPECT_TRUE(state.has_value()) << label;
    return state.value_or(headless::WindowState{});
  }
  static bool has_window(std::string_view label) {
    auto state = desk().window_state(label);
    return state && !state->destroyed;
  }

  // Waits until the window has asked for a navigation to `url` and its
  // filter has answered.
  static bool wait_for_navigation(std::string_view label, const std::string& url,
                                  std::chrono::milliseconds timeout = 3s) {
    const bool asked = desk().wait_until(
        [&] {
          auto state = desk().window_state(label);
          return state && std::ranges::find(state->navigations, url) != state->navigations.end();
        },
        timeout);
    return asked && desk().call_on_main([] {});
  }

  // Runs `fn` on the program's main thread, where the framework calls the shell.
  static void on_main(std::function<void()> fn) { ASSERT_TRUE(desk().call_on_main(std::move(fn))); }

  // Destroys a window and waits until it is gone.
  static void destroy(std::string_view label) {
    on_main([label] {
      if (auto w = fw::get_webview_window(app(), label)) (void)fw::post_event_loop_message(*w, fw::destroy_window());
    });
    ASSERT_TRUE(desk().wait_until([label] { return !has_window(label); }));
  }

  // Builds a bare window standing in for an overlay and waits for it.
  static void build_bare_window(const std::string& label) {
    on_main([label] {
      auto built =
          fw::build_webview_window(fw::new_webview_window_builder(app(), label, *base::Url::parse("about:blank")));
      ASSERT_TRUE(built) << built.error().text;
    });
    ASSERT_TRUE(desk().wait_for_window(label));
  }

  // A page call from the window `label`, answered as the page sees it.
  static headless::InvokeResult page_call(const std::string& key, const std::string& args_json = "{}",
                                          const std::string& label = "main", bool raw = false) {
    auto answer = desk().invoke(label, key, args_json, {}, raw);
    if (answer.wait_for(5s) != std::future_status::ready) return {};
    return answer.get();
  }

  static std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

 private:
  bool running_ = false;
};

}  // namespace tessaryn::cmdtest
