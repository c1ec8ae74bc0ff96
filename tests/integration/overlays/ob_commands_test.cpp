// The overlay toggle, MDT-device hide and phone focus commands on the whole
// program: each command's answers through the page bridge, and the bodies'
// answers once the event loop has gone.
#include <string>

#include "integration/overlays/oa_fixture.h"
#include "overlays/overlay_commands.h"
#include "shell/dispatcher.h"

namespace tessaryn::cmdtest {
namespace {

// Calls the overlay commands as a page does and compares each answer as one short string, then
// checks the window the command should have changed. Answers and windows are separate matters: a
// command may answer before the desktop has caught up, so sync() or gone() stands between a call
// and a look at the window. The last two tests also call command bodies directly, once for a
// command that pages may not use and once after the event loop has stopped.
class OverlayCommands : public OverlayTest {
 protected:
  // Folds the outcome into one string, such as "ok true" or "error " followed by the JSON text, so
  // a single comparison checks both the status and the value. A call without an answer gives
  // "unanswered" and matches no expected string.
  static std::string call(const std::string& key, const std::string& args = "{}") {
    const auto got = page_call(key, args);
    if (!got.answered) return "unanswered";
    return (got.ok ? "ok " : "error ") + got.json;
  }
  // The window must exist, as the lookup is dereferenced unchecked. A failed ASSERT_TRUE leaves
  // only the lambda, so the test records the failure and goes on.
  static void send(const std::string& label, fw::WindowOp op) {
    on_main([label, op] { ASSERT_TRUE(fw::send_window_message(*fw::get_webview_window(app(), label), op)); });
  }
  // Waits for the window to leave the desktop and returns whether it did, so callers have to check
  // the result.
  static bool gone(const std::string& label) {
    return desk().wait_until([&] { return !has_window(label); });
  }
};

TEST_F(OverlayCommands, RadioAndPhoneTogglesShowHideAndShowTheSameWindow) {
  for (const std::string name : {"radio", "phone"}) {
    SCOPED_TRACE(name);
    const std::string command = "toggle_" + name + "_overlay";
    const std::string label = name + "-overlay";
    // The arguments name nothing this command reads; they must neither cause an error nor change
    // the answer.
    EXPECT_EQ(call(command, R"({"app":1,"extra":[true]})"), "ok true");
    sync();
    EXPECT_TRUE(window(label).visible);
    EXPECT_TRUE(window(label).focused);
    // Kept to show at the end that hiding and showing reuse one window. A close and rebuild would
    // give the same answers, but another id.
    const auto id = window(label).id;

    EXPECT_EQ(call(command), "ok false");
    sync();
    EXPECT_FALSE(window(label).visible);
    EXPECT_FALSE(window(label).destroyed) << "hidden, not closed";

    EXPECT_EQ(call(command), "ok true");
    sync();
    EXPECT_TRUE(window(label).visible);
    EXPECT_TRUE(window(label).focused);
    EXPECT_EQ(window(label).id, id);
  }
}

TEST_F(OverlayCommands, MdtDeviceToggleOpensAndClosesAndHideClosesOnlyAShowingOverlay) {
  const std::string label = "mdt-device-overlay";
  EXPECT_EQ(call("hide_mdt_device_overlay"), "ok false") << "nothing to close";
  EXPECT_FALSE(desk().window_state(label).has_value());

  EXPECT_EQ(call("toggle_mdt_device_overlay"), "ok true");
  EXPECT_TRUE(desk().wait_for_window(label));
  EXPECT_EQ(call("toggle_mdt_device_overlay", R"({"ignored":1})"), "ok false");
  EXPECT_TRUE(gone(label));

  // Hidden: left alone.
  EXPECT_EQ(call("toggle_mdt_device_overlay"), "ok true");
  sync();
  hide(label);
  EXPECT_EQ(call("hide_mdt_device_overlay"), "ok false");
  sync();
  // sync() has run before this look, so a close posted in spite of the "false" answer would have
  // taken the window away by now.
  EXPECT_TRUE(has_window(label));
  EXPECT_FALSE(window(label).visible);

  // Minimized but not hidden counts as showing: closed.
  send(label, fw::show_window());
  // Shown first, because the window is still hidden from the step above and minimizing alone would
  // not make it count as showing.
  send(label, fw::minimize_window());
  EXPECT_EQ(call("hide_mdt_device_overlay"), "ok true");
  EXPECT_TRUE(gone(label));

  // The next toggle builds a fresh overlay.
  EXPECT_EQ(call("toggle_mdt_device_overlay"), "ok true");
  EXPECT_TRUE(desk().wait_until([&] { return has_window(label); }));
}

TEST_F(OverlayCommands, PhoneFocusRestoresAndFocusesOnlyAShowingOverlay) {
  const std::string label = "phone-overlay";
  EXPECT_EQ(call("focus_phone_overlay"), "ok false");
  EXPECT_FALSE(desk().window_state(label).has_value()) << "focus never creates the overlay";

  ASSERT_EQ(call("toggle_phone_overlay"), "ok true");
  ASSERT_EQ(call("toggle_phone_overlay"), "ok false");
  sync();
  // Counted after sync(), so the hide itself is included and the later comparison sees only what
  // the focus command adds.
  const auto hidden_ops = window(label).operations.size();
  EXPECT_EQ(call("focus_phone_overlay"), "ok false");
  sync();
  EXPECT_FALSE(window(label).visible);
  EXPECT_EQ(window(label).operations.size(), hidden_ops) << "nothing is sent to a hidden overlay";

  ASSERT_EQ(call("toggle_phone_overlay"), "ok true");
  send(label, fw::minimize_window());
  // Gives the focus to the main window. The phone took it when it was shown, and without this step
  // the focus check at the end would prove nothing.
  desk().fire_focus("main", true);
  sync();
  ASSERT_FALSE(window(label).focused);
  const auto before = window(label).operations.size();
  EXPECT_EQ(call("focus_phone_overlay", R"({"x":1})"), "ok true");
  sync();
  const auto w = window(label);
  EXPECT_FALSE(w.minimized);
  EXPECT_TRUE(w.focused);
  // The order counts: the window is restored first and focused second. There is no "show", since
  // the command acts only on a window that is already visible.
  EXPECT_EQ(ops_since(label, before), (std::vector<std::string>{"unminimize", "focus"}));
}

TEST_F(OverlayCommands, LensToggleIsRefusedToPagesAndWorksThroughItsRow) {
  EXPECT_EQ(call("toggle_veskar_lens_overlay"),
            "error " + json_text("Command toggle_veskar_lens_overlay not allowed by ACL"));
  // The refusal comes before the body runs, so no window may have been created.
  EXPECT_FALSE(desk().window_state("veskar-lens-overlay").has_value());

  // The body as a worker would run it.
  const auto* row = shell::find_command("toggle_veskar_lens_overlay");
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->body, nullptr);
  // One argument object serves both calls: the first builds the overlay, the second finds it and
  // closes it.
  shell::CommandArgs args{app()};
  EXPECT_EQ(row->body(args), shell::CommandReply(true));
  EXPECT_TRUE(desk().wait_for_window("veskar-lens-overlay"));
  EXPECT_EQ(row->body(args), shell::CommandReply(false));
  EXPECT_TRUE(gone("veskar-lens-overlay"));
}

TEST_F(OverlayCommands, WithTheEventLoopGoneHideFailsAndFocusAnswersFalse) {
  ASSERT_EQ(call("toggle_mdt_device_overlay"), "ok true");
  ASSERT_EQ(call("toggle_phone_overlay"), "ok true");
  sync();
  // Taken while the loop runs, because the bodies below are called with it after the stop. They
  // are called directly, not through the page bridge used above.
  const fw::AppHandle handle = app();
  desk().stop_loop(0);
  EXPECT_EQ(ended(), 0);

  // The visibility query fails first: the MDT device counts as showing, so
  // the close is tried and cannot be posted; the phone counts as hidden.
  EXPECT_EQ(overlays::hide_mdt_device_overlay(handle),
            std::unexpected(std::string("runtime error: failed to send message to the webview")));
  // Answers false instead of an error: with the phone taken as hidden, nothing is sent, so no send
  // can fail.
  EXPECT_EQ(overlays::focus_phone_overlay(handle), false);
}

}  // namespace
}  // namespace tessaryn::cmdtest
