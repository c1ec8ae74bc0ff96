// The whole program on the headless desktop for the overlay toggles and
// commands: a 1920 x 1080 primary monitor, toggles run on a worker thread as
// the page's tasks and the toggle keys run them, and the log lines written
// since a mark.
#pragma once

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "integration/overlays/overlay_cases.h"
#include "integration/shell/cmd_fixture.h"
#include "platform/headless/os_desktop.h"

namespace tessaryn::cmdtest {

using overlaycases::max_op;
using overlaycases::min_op;
using overlaycases::monitor;
using overlaycases::pinned_ops;
using overlaycases::position_op;
using overlaycases::size_op;

// The overlay tables' driver over the fake desktop: the windows' records and
// the fake OS facade's.
class FakeOverlayDesk final : public overlaycases::OverlayDesk {
 public:
  overlaycases::Layered layered(std::string_view label) override {
    const auto os = headless::os_desktop().window_state(record(label).handle);
    return {os.ex_style, os.alpha, os.layered_flags};
  }
  bool visible(std::string_view label) override { return exists(label) && record(label).visible; }
  bool exists(std::string_view label) override {
    const auto state = desk().window_state(label);
    return state && !state->destroyed;
  }
  bool click_through(std::string_view label) override { return record(label).ignore_cursor; }

 private:
  static headless::WindowState record(std::string_view label) {
    return desk().window_state(label).value_or(headless::WindowState{});
  }
};

class OverlayTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    launch();
    desk().set_monitors({monitor(1920, 1080, 1.0)});
  }

  // Runs `fn` on a thread other than the main thread and waits for its result.
  template <class F>
  static auto on_worker(F fn) {
    return std::async(std::launch::async, std::move(fn)).get();
  }

  std::size_t mark() const { return captured_stderr().size(); }
  // The overlay log lines written since `from` (navigation lines left out).
  std::vector<std::string> overlay_lines_since(std::size_t from) const {
    std::vector<std::string> out;
    for (auto& line : testing::split_lines(captured_stderr().substr(from))) {
      const bool tagged = line.starts_with("[tessaryn-overlay]") || line.starts_with("[veskar-lens]");
      if (tagged && line.find("] nav ") == std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Operations the window received after the first `from`.
  static std::vector<std::string> ops_since(std::string_view label, std::size_t from) {
    const auto ops = window(label).operations;
    return {ops.begin() + static_cast<std::ptrdiff_t>(std::min(from, ops.size())), ops.end()};
  }

  static headless::OsWindowState os_state(std::string_view label) {
    return headless::os_desktop().window_state(window(label).handle);
  }

  // How many windows have carried this label.
  static std::ptrdiff_t records_of(std::string_view label) {
    const auto all = desk().windows();
    return std::ranges::count_if(all, [&](const auto& w) { return w.label == label; });
  }

  static void hide(std::string_view label) {
    on_main([label] { (void)fw::send_window_message(*fw::get_webview_window(app(), label), fw::hide_window()); });
  }
};

}  // namespace tessaryn::cmdtest
