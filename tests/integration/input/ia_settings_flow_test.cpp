// The settings intake on the running program: poll answers reach the hooks
// once per change, failed syncs are tried again, the later steps always run.
#include <algorithm>
#include <string>

#include "integration/shell/cmd_fixture.h"

#include "input/hooks.h"
#include "input/hotkey_settings.h"
#include "platform/headless/os_desktop.h"
#include "shell/background_threads.h"

namespace tessaryn::cmdtest {
namespace {

using headless::os_desktop;

constexpr std::string_view kPttLine = "[tessaryn-desktop] unfocused PTT synced for ";
constexpr std::string_view kPttFailLine = "[tessaryn-desktop] Windows PTT hook sync failed: ";
constexpr std::string_view kToggleLine = "[tessaryn-desktop] overlay toggle keys synced (";
constexpr std::string_view kToggleFailLine = "[tessaryn-desktop] overlay toggle hook sync failed: ";
constexpr std::string_view kScaleLine = "[tessaryn-desktop] overlay window scales synced (";

class SettingsFlow : public CommandTest {
 protected:
  // Lines of the program's standard error that begin with `prefix`.
  std::vector<std::string> lines(std::string_view prefix) const {
    std::vector<std::string> found;
    for (auto& line : testing::split_lines(captured_stderr()))
      if (line.starts_with(prefix)) found.push_back(line);
    return found;
  }

  // One poll answer as the framework hands it over: the settings' JSON text as a JSON string.
  static void answer(const std::string& settings_json) {
    on_main([&] { shell::on_hotkey_poll_result(app(), json_text(settings_json)); });
  }
};

TEST_F(SettingsFlow, PollAnswerSyncsEachSettingOnceThenOnlyChanges) {
  auto settings = std::make_shared<std::string>(R"({"ptt":"f9","mdtKey":"f1","radioScale":1.25})");
  auto mu = std::make_shared<std::mutex>();
  desk().set_page_model("main", [settings, mu](const std::string&) {
    std::lock_guard lock(*mu);
    return json_text(*settings);
  });
  launch();
  ASSERT_TRUE(desk().wait_until([&] { return !lines(kScaleLine).empty(); }, 4s));
  std::this_thread::sleep_for(2100ms);  // two more answers, unchanged

  EXPECT_EQ(lines(kPttLine), std::vector<std::string>{std::string(kPttLine) +
                                                        "\"f9\" (keyboard LL hook + mouse LL/raw input when applicable)"});
  EXPECT_EQ(lines(kToggleLine),
            std::vector<std::string>{std::string(kToggleLine) + "mdt=\"f1\", radio=\"f6\", phone=\"f7\")"});
  EXPECT_EQ(lines(kScaleLine), std::vector<std::string>{std::string(kScaleLine) + "mdt=1.00, radio=1.25, phone=1.00)"});
  EXPECT_EQ(input::PTT_VK.load(), os::VK_F9);
  EXPECT_EQ(input::MDT_TOGGLE_VK.load(), os::VK_F1);
  EXPECT_EQ(input::RADIO_TOGGLE_VK.load(), os::VK_F6);
  EXPECT_EQ(os_desktop().hooks(os::WH_KEYBOARD_LL).size(), 1u);

  {
    std::lock_guard lock(*mu);
    *settings = R"({"ptt":"F9","mdtKey":"f1","radioScale":1.25})";  // letter case counts
  }
  ASSERT_TRUE(desk().wait_until([&] { return lines(kPttLine).size() == 2; }, 3s));
  EXPECT_NE(lines(kPttLine).back().find("\"F9\""), std::string::npos);
  EXPECT_EQ(lines(kToggleLine).size(), 1u);
  EXPECT_EQ(lines(kScaleLine).size(), 1u);
}

TEST_F(SettingsFlow, FailedSyncIsLoggedAndTriedAgainWithoutStoppingLaterSteps) {
  launch();
  // The first two keyboard hook installations fail: the push-to-talk step's
  // and the toggle step's of the first answer.
  os_desktop().fail_next(headless::OsFn::SetWindowsHookEx, os::ERROR_ACCESS_DENIED, os::WH_KEYBOARD_LL, 2);
  const std::string text = R"({"ptt":"\"f8\"","phoneKey":"  f10  "})";
  answer(text);
  const auto failed = lines(kPttFailLine);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], std::string(kPttFailLine) + "SetWindowsHookExW(WH_KEYBOARD_LL) failed: " +
                           os::os_error_debug_text(os::ERROR_ACCESS_DENIED));
  ASSERT_EQ(lines(kToggleFailLine).size(), 1u);
  EXPECT_TRUE(lines(kToggleFailLine)[0].starts_with(std::string(kToggleFailLine) + "SetWindowsHookExW(WH_KEYBOARD_LL)"));
  EXPECT_EQ(lines(kScaleLine).size(), 1u) << "the scale step runs after failed key steps";

  answer(text);  // the same answer: both keys are synced again
  EXPECT_EQ(lines(kPttFailLine).size(), 1u);
  EXPECT_EQ(lines(kPttLine).size(), 1u);
  EXPECT_EQ(lines(kToggleLine), std::vector<std::string>{std::string(kToggleLine) +
                                                           "mdt=\"f5\", radio=\"f6\", phone=\"f10\")"});
  EXPECT_EQ(lines(kScaleLine).size(), 1u);

  answer(text);
  EXPECT_EQ(lines(kPttLine).size(), 1u);
  EXPECT_EQ(lines(kToggleLine).size(), 1u);
}

TEST_F(SettingsFlow, UnusableAnswersAndMembersChangeNothing) {
  launch();
  for (const std::string text : {"", "null", "[1]", "{\"ptt\":1", "\"\\\"x\\\"\""})
    on_main([&] { input::apply_hotkey_settings(app(), text); });
  EXPECT_EQ(captured_stderr().find("[tessaryn-desktop] "), std::string::npos) << "nothing is reported";

  // No usable ptt, blank toggle keys: only the scale step acts.
  answer(R"({"ptt":null,"PTT":"f9","mdtKey":" ","radioKey":"","phoneKey":"\u00a0"})");
  EXPECT_TRUE(lines(kPttLine).empty());
  EXPECT_TRUE(lines(kToggleLine).empty());
  EXPECT_TRUE(os_desktop().hooks(os::WH_KEYBOARD_LL).empty());
  EXPECT_EQ(lines(kScaleLine).size(), 1u);
}

TEST_F(SettingsFlow, PageCommandBindingIsNotUndoneByAnUnchangedAnswer) {
  launch();
  answer(R"({"ptt":"f8"})");
  ASSERT_EQ(input::PTT_VK.load(), 0x77u);  // F8
  ASSERT_TRUE(page_call("sync_radio_ptt_key", R"({"key":"f9"})").ok);
  answer(R"({"ptt":"f8"})");
  EXPECT_EQ(input::PTT_VK.load(), os::VK_F9);
  EXPECT_EQ(lines(kPttLine).size(), 1u);
}

}  // namespace
}  // namespace tessaryn::cmdtest
