// Push-to-talk edges reaching the pages, and the game foreground command, on
// the running program.
#include <map>
#include <string>

#include "integration/shell/cmd_fixture.h"

#include "input/ptt_notify.h"
#include "platform/headless/os_desktop.h"

namespace tessaryn::cmdtest {
namespace {

using PttNotify = CommandTest;

// Both edges are sent through "main" alone. The test checks that the web message stays with that
// window, while the DOM event script reaches all three windows, the hidden phone overlay included.
TEST_F(PttNotify, WebMessageToTheGivenPageDomEventInEveryPage) {
  launch();
  build_bare_window("radio-overlay");
  build_bare_window("phone-overlay");
  on_main([] { (void)fw::send_window_message(*fw::get_webview_window(app(), "phone-overlay"), fw::hide_window()); });

  // The main thread catches up before the counts are taken, so scripts still queued by the launch
  // are not mistaken for the edges' scripts.
  sync();
  std::map<std::string, std::size_t> before;  // the main page also hears a release when it loses the focus
  for (const char* label : {"main", "radio-overlay", "phone-overlay"}) before[label] = window(label).scripts.size();

  on_main([] { input::emit_ptt(*fw::get_webview_window(app(), "main"), true); });
  on_main([] { input::emit_ptt(*fw::get_webview_window(app(), "main"), false); });
  sync();

  const std::string start = R"(window.dispatchEvent(new CustomEvent("mdt-radio-ptt-start"));)";
  const std::string stop = R"(window.dispatchEvent(new CustomEvent("mdt-radio-ptt-stop"));)";
  EXPECT_EQ(window("main").web_messages, (std::vector<std::string>{"tessaryn-ptt-down", "tessaryn-ptt-up"}));
  for (const char* label : {"main", "radio-overlay", "phone-overlay"}) {
    const auto all = window(label).scripts;
    // Comparing the whole tail after the baseline also proves the order, start before stop, and
    // that neither script arrives twice.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before[label]), all.end()),
              (std::vector<std::string>{start, stop}))
        << label;
    // The label is a plain char pointer; wrapping it in a string_view compares the text instead of
    // the address.
    if (std::string_view(label) != "main") {
      EXPECT_TRUE(window(label).web_messages.empty()) << label;
    }
  }
  EXPECT_EQ(captured_stderr().find("[tessaryn-radio]"), std::string::npos);
}

TEST_F(PttNotify, UndeliverableEdgeIsLoggedForEveryPageItMisses) {
  launch();
  build_bare_window("radio-overlay");
  // The handle and the window are fetched while the loop still runs, because the edge below is
  // sent after it has ended.
  const fw::AppHandle held = app();
  const fw::WebviewWindow main = *fw::get_webview_window(held, "main");
  desk().stop_loop(0);
  EXPECT_EQ(ended(), 0);

  input::emit_ptt(main, true);
  const std::string out = captured_stderr();
  EXPECT_NE(out.find("[tessaryn-radio] with_webview failed: "), std::string::npos) << out;
  // A failed eval on one page does not end the round: each open page gets its own line, besides
  // the single with_webview line for the web message.
  for (const char* label : {"main", "radio-overlay"})
    EXPECT_NE(out.find("[tessaryn-radio] PTT eval on '" + std::string(label) + "' failed: "), std::string::npos)
        << label;
}

TEST_F(PttNotify, GameForegroundCommandAnswersABoolean) {
  launch();
  headless::os_desktop().add_window(0x5150, u"Roblox");
  headless::os_desktop().set_foreground_window(0x5150);
  EXPECT_EQ(page_call("is_roblox_foreground").json, "true");
  // Handle 0 stands for no foreground window, which must give a successful false and not an error.
  headless::os_desktop().set_foreground_window(0);
  const auto answer = page_call("is_roblox_foreground");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "false");
}

}  // namespace
}  // namespace tessaryn::cmdtest
