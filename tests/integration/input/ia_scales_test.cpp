// The overlay scales on the running program: the page command and the
// settings answer resize and place the open overlays.
#include <string>

#include "integration/shell/cmd_fixture.h"

#include "input/overlay_scale_sync.h"
#include "overlays/overlay_scales.h"
#include "shell/background_threads.h"

namespace tessaryn::cmdtest {
namespace {

// The prefix stops after the opening bracket, so what scale_lines() keeps still ends with the
// closing one.
constexpr std::string_view kScaleLine = "[tessaryn-desktop] overlay window scales synced (";

class OverlayScaleSync : public CommandTest {
 protected:
  // A primary monitor of 2560 x 1440 physical pixels at scale 1.25: 2048 x 1152 logical.
  void SetUp() override {
    CommandTest::SetUp();
    fw::Monitor monitor;
    monitor.size = {2560, 1440};
    monitor.scale_factor = 1.25;
    desk().set_monitors({monitor});
  }

  std::vector<std::string> scale_lines() const {
    std::vector<std::string> found;
    for (auto& line : testing::split_lines(captured_stderr()))
      if (line.starts_with(kScaleLine)) found.push_back(line.substr(kScaleLine.size()));
    return found;
  }

  // The operations a window received since `from` operations.
  static std::vector<std::string> operations_since(std::string_view label, std::size_t from) {
    // The clamp keeps the start inside the list: with 3 operations and a `from` of 5 the result is
    // empty instead of an iterator past the end.
    auto ops = window(label).operations;
    return {ops.begin() + static_cast<std::ptrdiff_t>(std::min(from, ops.size())), ops.end()};
  }

  static headless::InvokeResult scales(double mdt, double radio, double phone) {
    return page_call("sync_overlay_window_scales",
                     nlohmann::json{{"mdtScale", mdt}, {"radioScale", radio}, {"phoneScale", phone}}.dump());
  }
};

TEST_F(OverlayScaleSync, CommandResizesAndPlacesOpenOverlays) {
  launch();
  for (const char* label : {"mdt-device-overlay", "radio-overlay", "phone-overlay"}) build_bare_window(label);
  on_main([] { (void)fw::send_window_message(*fw::get_webview_window(app(), "phone-overlay"), fw::hide_window()); });
  sync();
  const std::size_t mdt_ops = window("mdt-device-overlay").operations.size();
  const std::size_t radio_ops = window("radio-overlay").operations.size();
  const std::size_t phone_ops = window("phone-overlay").operations.size();

  // Scales are held to 0.6 through 1.6 and stored as thousandths, so 0.5 becomes 600, 2 becomes
  // 1600 and 1 stays 1000.
  const auto answer = scales(0.5, 2, 1);
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(overlays::MDT_DEVICE_SCALE_PERMILLE.load(), 600u);
  EXPECT_EQ(overlays::RADIO_SCALE_PERMILLE.load(), 1600u);
  EXPECT_EQ(overlays::PHONE_SCALE_PERMILLE.load(), 1000u);

  const auto mdt = window("mdt-device-overlay");
  ASSERT_EQ(operations_since("mdt-device-overlay", mdt_ops).size(), 3u) << "size, minimum and maximum; no position";
  // A width of 492 at scale 0.6 means 820 at scale 1. The height follows from the 1430 to 2131
  // aspect ratio, about 330.2, and is not rounded.
  EXPECT_DOUBLE_EQ(mdt.size.width, 492);
  EXPECT_DOUBLE_EQ(mdt.size.height, 1430.0 * 492 / 2131);
  EXPECT_DOUBLE_EQ(mdt.min_size->height, 1430.0 * 492 / 2131);

  // The right edge keeps 20 logical pixels free: 2048 - 512 - 20 = 1516. With 64 kept free below,
  // y would be 1152 - 1376 - 64 = -288, so the window is held at 16 from the top.
  EXPECT_EQ(operations_since("radio-overlay", radio_ops),
            (std::vector<std::string>{"set_size 512x1376", "set_min_size 512x1376", "set_max_size 512x1376",
                                      "set_position 1516,16"}));
  // The phone is centred: (2048 - 320) / 2 = 864 and (1152 - 653) / 2 = 249.5. The half pixel is
  // kept.
  EXPECT_EQ(operations_since("phone-overlay", phone_ops),
            (std::vector<std::string>{"set_size 320x653", "set_min_size 320x653", "set_max_size 320x653",
                                      "set_position 864,249.5"}));
  EXPECT_FALSE(window("phone-overlay").visible) << "a hidden overlay stays hidden";
  EXPECT_EQ(scale_lines(), std::vector<std::string>{"mdt=0.60, radio=1.60, phone=1.00)"});

  // The same thousandths again: nothing is sent or logged.
  ASSERT_TRUE(scales(0.6004, 1.7, 0.9996).ok);
  // 0.6004 and 0.9996 round to 600 and 1000, and 1.7 is cut to 1600. The comparison is made on
  // these stored values, not on the numbers the page sent, so the count stays at the first call's
  // four.
  EXPECT_EQ(operations_since("radio-overlay", radio_ops).size(), 4u);
  EXPECT_EQ(scale_lines().size(), 1u);

  // The page's stored settings bring the base sizes back.
  on_main([] { shell::on_hotkey_poll_result(app(), json_text("{}")); });
  // Empty settings mean scale 1 for each overlay. The radio is then 320x860, which fits: 2048 -
  // 320 - 20 = 1708 and 1152 - 860 - 64 = 228.
  EXPECT_EQ(window("radio-overlay").position->x, 1708);
  EXPECT_EQ(window("radio-overlay").position->y, 228);
  EXPECT_EQ(scale_lines().back(), "mdt=1.00, radio=1.00, phone=1.00)");
}

TEST_F(OverlayScaleSync, WithoutMonitorOverlaysTakeTheirFallbackPlaces) {
  launch();
  build_bare_window("radio-overlay");
  build_bare_window("phone-overlay");
  desk().set_monitor_error("no monitor here");
  ASSERT_TRUE(scales(1.6, 1.6, 1.6).ok);
  EXPECT_EQ(window("radio-overlay").operations.back(), "set_position 20,20");
  EXPECT_EQ(window("phone-overlay").operations.back(), "set_position 40,40");
  // 653 * 1.6 = 1044.8; the requested size keeps the fraction.
  EXPECT_DOUBLE_EQ(window("phone-overlay").requested_size->height, 1044.8);

  // An empty monitor list must lead to the same places as a failed query. The scales change back
  // to 1 because repeating 1.6 would send nothing, and back() would still show the earlier
  // operation.
  desk().set_monitor_error(std::nullopt);
  desk().set_monitors({});
  ASSERT_TRUE(scales(1, 1, 1).ok);
  EXPECT_EQ(window("radio-overlay").operations.back(), "set_position 20,20");
  EXPECT_EQ(window("phone-overlay").operations.back(), "set_position 40,40");
}

// With no earlier sync to compare with, scales of 1 count as a change and give the full four
// operations. The two overlays that are not open are skipped without an error, yet the log line
// names all three.
TEST_F(OverlayScaleSync, FirstCallAppliesEvenTheBaseScalesAndOnlyTouchesOpenOverlays) {
  launch();
  build_bare_window("phone-overlay");
  const std::size_t main_ops = window("main").operations.size();
  const std::size_t phone_ops = window("phone-overlay").operations.size();
  ASSERT_TRUE(scales(1, 1, 1).ok);
  EXPECT_EQ(operations_since("phone-overlay", phone_ops).size(), 4u);
  EXPECT_EQ(window("main").operations.size(), main_ops);
  EXPECT_EQ(scale_lines(), std::vector<std::string>{"mdt=1.00, radio=1.00, phone=1.00)"});
  EXPECT_FALSE(page_call("sync_overlay_window_scales", R"({"mdtScale":"1","radioScale":1,"phoneScale":1})").ok)
      << "the command takes numbers only";
}

}  // namespace
}  // namespace tessaryn::cmdtest
