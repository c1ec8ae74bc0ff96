// The whole program on the headless desktop for the overlay toggles and
// commands: a 1920 x 1080 primary monitor, toggles run on a worker thread as
// the page's tasks and the toggle keys run them, and the log lines written
// since a mark.
#pragma once

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "integration/shell/cmd_fixture.h"
#include "platform/headless/os_desktop.h"

namespace tessaryn::cmdtest {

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
