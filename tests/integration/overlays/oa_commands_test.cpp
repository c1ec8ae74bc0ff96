// The phone ensure, the phone and radio hide, the bodycam ensure and the mini
// MDT toggle as the main window's page calls them.
#include <future>
#include <string>
#include <vector>

#include "oa_fixture.h"
#include "overlays/overlay_scales.h"
#include "overlays/overlay_window.h"
#include "overlays/toggles.h"

namespace tessaryn::cmdtest {
namespace {

// Calls overlay commands as a page would and compares the JSON answer with the operations the
// headless desktop recorded for the window. Records are read after sync(), so that work still
// queued for the main thread is in them. Where a window already exists, its operation count is
// taken first and ops_since() gives what the call added, which keeps setup steps out of the
// expected list. Window state carries over between the steps of a test, so their order matters.
class OverlayPageCommands : public OverlayTest {
 protected:
  static std::string answer(const std::string& key, const std::string& args = "{}") {
    // Success and failure go into the text, so one comparison covers both: a call that succeeds
    // with true gives "ok true". A call with no answer gets its own word instead of an empty
    // result.
    const auto got = page_call(key, args);
    if (!got.answered) return "unanswered";
    return (got.ok ? "ok " : "err ") + got.json;
  }
};

// One phone window goes through the three states in turn: absent, visible, hidden. The answer is
// true when the call had to build or show it and false when it was already visible, even if
// minimized.
TEST_F(OverlayPageCommands, EnsurePhoneBuildsShowsOrOnlyRestoresAndNeverHides) {
  // Absent, no focus asked: built unfocused, shown and restored.
  EXPECT_EQ(answer("ensure_phone_overlay"), "ok true");
  sync();
  auto w = window("phone-overlay");
  EXPECT_FALSE(w.spec.focused);
  EXPECT_EQ(w.operations, (std::vector<std::string>{"show", "unminimize"}));
  // The new overlay must not take the focus from the main window unless the page asked for that.
  EXPECT_TRUE(window("main").focused);

  // Visible (minimized too): only restored, focused when asked; size and place kept.
  struct Row {
    std::string args;
    std::vector<std::string> ops;
  };
  // A null focus counts as an absent one, so the first two rows expect the same single operation.
  for (const auto& r : {Row{"{}", {"unminimize"}}, Row{R"({"focus":null})", {"unminimize"}},
                        Row{R"({"focus":true})", {"unminimize", "focus"}}}) {
    SCOPED_TRACE(r.args);
    on_main([] { (void)fw::send_window_message(*fw::get_webview_window(app(), "phone-overlay"), fw::minimize_window()); });
    // Counted after the minimize, which would otherwise show up among the operations of the call.
    const auto before = window("phone-overlay").operations.size();
    EXPECT_EQ(answer("ensure_phone_overlay", r.args), "ok false");
    sync();
    EXPECT_EQ(ops_since("phone-overlay", before), r.ops);
  }

  // Hidden: pinned at the scaled size, centred, shown, restored, focused when asked.
  const struct {
    std::uint32_t permille;
    std::string args;
    std::vector<std::string> ops;
  } hidden_rows[] = {
      {1000, R"({"focus":true})", pinned_ops(320, 653, 800, 213.5)},
      {1250, "{}", pinned_ops(400, 816.25, 760, 131.875)},
      {600, "{}", pinned_ops(192, 391.8, 864, 344.1)},
  };
  for (const auto& r : hidden_rows) {
    SCOPED_TRACE(r.permille);
    // Setting the value alone moves nothing here; the new size is expected from the ensure call
    // that shows the window again.
    overlays::PHONE_SCALE_PERMILLE = r.permille;
    hide("phone-overlay");
    const auto before = window("phone-overlay").operations.size();
    EXPECT_EQ(answer("ensure_phone_overlay", r.args), "ok true");
    sync();
    auto expected = r.ops;
    expected.insert(expected.end(), {"show", "unminimize"});
    // Any arguments other than "{}" are taken to ask for focus, so a row with a false or null
    // focus would need a different test here.
    if (r.args != "{}") expected.push_back("focus");
    EXPECT_EQ(ops_since("phone-overlay", before), expected);
  }
}

TEST_F(OverlayPageCommands, EnsurePhoneRejectsAFocusThatIsNotABoolean) {
  for (const std::string args : {R"({"focus":"yes"})", R"({"focus":1})"}) {
    const auto got = page_call("ensure_phone_overlay", args);
    ASSERT_TRUE(got.answered);
    EXPECT_FALSE(got.ok);
    EXPECT_NE(got.json.find("invalid args `focus` for command `ensure_phone_overlay`"), std::string::npos)
        << got.json;
  }
  sync();
  // The arguments are refused before anything is built, so a bad call leaves no window record
  // behind.
  EXPECT_FALSE(desk().window_state("phone-overlay"));
}

TEST_F(OverlayPageCommands, EnsurePhoneWithFocusBuildsTheOverlayFocused) {
  EXPECT_EQ(answer("ensure_phone_overlay", R"({"focus":true})"), "ok true");
  sync();
  EXPECT_TRUE(window("phone-overlay").spec.focused);
  EXPECT_EQ(window("phone-overlay").operations, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST_F(OverlayPageCommands, HideCommandsHideOnlyAShowingOverlay) {
  const struct {
    std::string command;
    std::string label;
    // These are toggles, called once on an overlay that does not exist yet, so the call opens it.
    std::function<overlays::OverlayResult(fw::AppHandle)> open;
  } rows[] = {{"hide_phone_overlay", "phone-overlay", overlays::toggle_phone_window},
              {"hide_radio_overlay", "radio-overlay", overlays::toggle_radio_window}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(answer(r.command), "ok false");  // never opened
    sync();
    EXPECT_FALSE(desk().window_state(r.label));

    ASSERT_EQ(on_worker([&] { return r.open(app()); }), overlays::OverlayResult(true));
    sync();
    const auto before = window(r.label).operations.size();
    // An argument the command does not know is ignored and does not fail the call.
    EXPECT_EQ(answer(r.command, R"({"extra":[1,2]})"), "ok true");
    sync();
    EXPECT_FALSE(window(r.label).visible);
    EXPECT_FALSE(window(r.label).destroyed);
    EXPECT_EQ(answer(r.command), "ok false");  // already hidden: nothing more is sent
    sync();
    // Two hide calls were made since the count, but the second found the window hidden and added
    // no operation.
    EXPECT_EQ(ops_since(r.label, before), (std::vector<std::string>{"hide"}));
  }
}

TEST_F(OverlayPageCommands, BodycamIsBuiltOnceClickThroughAtTheTopRightAndRefreshedLater) {
  auto from = mark();
  EXPECT_EQ(answer("ensure_bodycam_hud_overlay"), "ok true");
  sync();
  auto w = window("bodycam-hud");
  EXPECT_EQ(w.spec.url.href(), site() + "/mdt/bodycam-hud?shell=desktop");
  EXPECT_EQ(w.spec.title, "Tessaryn Bodycam");
  EXPECT_EQ(w.spec.init_script, overlays::overlay_init_script(overlays::BackgroundScript::Transparent));
  ASSERT_TRUE(w.spec.inner_size && w.spec.min_inner_size && w.spec.max_inner_size && w.spec.position);
  // Both sides go through size_op(), so width and height are compared as one formatted string.
  EXPECT_EQ(size_op(w.spec.min_inner_size->width, w.spec.min_inner_size->height), size_op(260, 88));
  EXPECT_EQ(size_op(w.spec.max_inner_size->width, w.spec.max_inner_size->height), size_op(340, 200));
  // The strip is 300 wide with a margin of 16: 1920 - 300 - 16 = 1604.
  EXPECT_EQ(position_op(w.spec.position->x, w.spec.position->y), position_op(1604, 16));
  EXPECT_FALSE(w.spec.focused);
  EXPECT_TRUE(w.spec.skip_taskbar);
  EXPECT_FALSE(w.spec.resizable);
  // The first call applies the same steps to the window it has just built as later calls apply to
  // an existing one.
  const std::vector<std::string> refresh_at_1604{size_op(300, 128), position_op(1604, 16), "ignore_cursor on",
                                                 "show", "unminimize"};
  EXPECT_EQ(w.operations, refresh_at_1604);
  EXPECT_TRUE(w.ignore_cursor);
  EXPECT_FALSE(w.focused);

  // Later calls, hidden or not, on the monitor as it is then.
  const struct {
    std::optional<fw::Monitor> screen;
    // At scale 1.5 the screen is 1920 / 1.5 = 1280 wide, so x is 1280 - 300 - 16 = 964. A 300 wide
    // screen would give -16, which is held at 0. With no monitor, x falls back to the margin of
    // 16.
    double x;
  } rows[] = {{monitor(1920, 1080, 1.5), 964}, {monitor(300, 200, 1.0), 0}, {std::nullopt, 16}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.x);
    desk().set_monitors(r.screen ? std::vector<fw::Monitor>{*r.screen} : std::vector<fw::Monitor>{});
    // Hidden first, so that the visibility check at the end of the row proves the call showed it
    // again.
    ASSERT_EQ(page_call("hide_bodycam_hud_overlay").json, "null");
    sync();
    const auto before = window("bodycam-hud").operations.size();
    EXPECT_EQ(answer("ensure_bodycam_hud_overlay"), "ok false");
    sync();
    EXPECT_EQ(ops_since("bodycam-hud", before),
              (std::vector<std::string>{size_op(300, 128), position_op(r.x, 16), "ignore_cursor on", "show",
                                        "unminimize"}));
    EXPECT_TRUE(window("bodycam-hud").visible);
  }
  EXPECT_TRUE(overlay_lines_since(from).empty());
}

TEST_F(OverlayPageCommands, BodycamCallsTogetherMakeOneStrip) {
  // Both calls are started before either answer is awaited, so they can overlap.
  auto a = desk().invoke("main", "ensure_bodycam_hud_overlay", "{}");
  auto b = desk().invoke("main", "ensure_bodycam_hud_overlay", "{}");
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  std::vector<std::string> answers{a.get().json, b.get().json};
  // Either call may be the one that builds the strip, so the answers are sorted before comparing:
  // one true, one false.
  std::ranges::sort(answers);
  EXPECT_EQ(answers, (std::vector<std::string>{"false", "true"}));
  sync();
  EXPECT_EQ(records_of("bodycam-hud"), 1);
}

TEST_F(OverlayPageCommands, MiniMdtTogglesFromThePageAndLogsItsSteps) {
  auto from = mark();
  EXPECT_EQ(answer("toggle_mini_mdt_overlay"), "ok true");
  sync();
  EXPECT_EQ(window("mini-mdt-overlay").spec.url.href(), site() + "/mdt/mini-overlay?shell=desktop");
  // Its first page (as it loads) and its own page again pass the logged filter.
  ASSERT_TRUE(desk().navigate_page("mini-mdt-overlay", site() + "/mdt/mini-overlay?shell=desktop").get());
  EXPECT_FALSE(desk().navigate_page("mini-mdt-overlay", "https://elsewhere.test/").get());
  // A new window is denied even for an address on the site itself, and the request adds no nav
  // line to the list below.
  EXPECT_EQ(desk().request_new_window("mini-mdt-overlay", site() + "/mdt").get(), fw::NewWindowResponse::Deny);
  EXPECT_EQ(answer("toggle_mini_mdt_overlay"), "ok false");
  // Closing destroys this overlay, unlike the hide commands, and may finish after the answer,
  // hence the wait.
  ASSERT_TRUE(desk().wait_until([] { return !has_window("mini-mdt-overlay"); }));

  std::vector<std::string> nav_lines;
  for (const auto& line : testing::split_lines(captured_stderr().substr(from))) {
    if (line.starts_with("[tessaryn-overlay] nav ")) nav_lines.push_back(line);
  }
  // The logged address leaves out the query, so "?shell=desktop" is not expected here.
  const std::string own = "[tessaryn-overlay] nav " + site() + "/mdt/mini-overlay -> allowed=true";
  EXPECT_EQ(nav_lines, (std::vector<std::string>{own, own, "[tessaryn-overlay] nav https://elsewhere.test/ -> allowed=false"}));
  // The nav lines are checked separately above and are not part of this list, which holds the
  // steps of both toggles in order.
  EXPECT_EQ(overlay_lines_since(from),
            (std::vector<std::string>{"[tessaryn-overlay] toggle invoked",
                                      "[tessaryn-overlay] opening mini overlay at " + site() + "/mdt/mini-overlay",
                                      "[tessaryn-overlay] mini overlay window built (label=mini-mdt-overlay)",
                                      "[tessaryn-overlay] toggle invoked",
                                      "[tessaryn-overlay] existing overlay found -> closing"}));
}

}  // namespace
}  // namespace tessaryn::cmdtest
