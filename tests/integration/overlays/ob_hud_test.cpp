// The HUD ensure commands on the whole program, called by the main window's
// page: what a first call builds, what a later call refreshes, click-through,
// never taking the focus, the creation locks under concurrent calls, and the
// radio-presence height.
#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "integration/overlays/oa_fixture.h"
#include "integration/overlays/overlay_cases.h"
#include "overlays/hud_commands.h"
#include "overlays/hud_ensure.h"
#include "site/page_scripts.h"

namespace tessaryn::cmdtest {
namespace {

using overlaycases::refresh_ops;
using overlaycases::Strip;
using overlaycases::strips;

// Calls the ensure commands of the HUD strips from the main window's page and checks the window
// records behind the answers. An ensure answers true when it built the strip and false when it
// refreshed one already there, so most tests call it twice and compare the operations the second
// call added. Building and refreshing run under a creation lock that belongs to the strip, which
// the later tests exercise with concurrent calls, with a lock held by the test and with a failing
// build. The strips come from a shared table, one row each.
class HudEnsure : public OverlayTest {
 protected:
  // Empty `args` means the row's own arguments, so a test passes JSON only when the arguments are
  // what it is about.
  static headless::InvokeResult ensure(const Strip& s, const std::string& args = "") {
    return page_call(s.command, args.empty() ? s.args : args);
  }
};

TEST_F(HudEnsure, FirstCallBuildsTheStripUnfocusedOnTopWithoutTaskbarButton) {
  for (const auto& s : strips()) {
    SCOPED_TRACE(s.label);
    const auto got = ensure(s);
    ASSERT_TRUE(got.answered);
    EXPECT_TRUE(got.ok) << got.json;
    EXPECT_EQ(got.json, "true");
    sync();

    const auto w = window(s.label);
    EXPECT_EQ(w.spec.url.href(), site() + s.path + "?shell=desktop");
    EXPECT_EQ(w.spec.title, s.title);
    // The page script is the shell script, a line break and the row's background script, in that
    // order.
    EXPECT_EQ(w.spec.init_script, std::string(site::DESKTOP_SHELL_SCRIPT) + "\n" + std::string(s.background));
    EXPECT_EQ(w.spec.browser_args, "--autoplay-policy=no-user-gesture-required");
    ASSERT_TRUE(w.spec.inner_size && w.spec.min_inner_size && w.spec.max_inner_size && w.spec.position);
    EXPECT_EQ(size_op(w.spec.inner_size->width, w.spec.inner_size->height), size_op(s.inner.width, s.inner.height));
    EXPECT_EQ(size_op(w.spec.min_inner_size->width, w.spec.min_inner_size->height), size_op(s.min.width, s.min.height));
    EXPECT_EQ(size_op(w.spec.max_inner_size->width, w.spec.max_inner_size->height), size_op(s.max.width, s.max.height));
    EXPECT_EQ(position_op(w.spec.position->x, w.spec.position->y), position_op(s.at.x, s.at.y));
    // The window's real size has a column of its own in the table, apart from the requested inner
    // size.
    EXPECT_EQ(size_op(w.size.width, w.size.height), size_op(s.created.width, s.created.height));

    EXPECT_FALSE(w.spec.resizable);
    EXPECT_FALSE(w.spec.decorations);
    EXPECT_FALSE(w.spec.shadow);
    EXPECT_TRUE(w.spec.transparent);
    EXPECT_TRUE(w.spec.always_on_top);
    EXPECT_TRUE(w.spec.floats_over_fullscreen);
    EXPECT_TRUE(w.spec.skip_taskbar);
    EXPECT_TRUE(w.spec.visible);
    EXPECT_FALSE(w.spec.focused);
    EXPECT_FALSE(w.spec.center);

    EXPECT_TRUE(w.visible);
    EXPECT_FALSE(w.focused);
    // Click-through right after the build differs between strips, so it is a column of the table;
    // a refresh turns it on for all of them.
    EXPECT_EQ(w.ignore_cursor, s.click_through_when_built);
    EXPECT_EQ(w.operations, s.ops_after_build);
  }
  // Main kept the focus throughout.
  EXPECT_TRUE(window("main").focused);
}

TEST_F(HudEnsure, StripsAreClickThrough) {
  // The shared case sees the strips through the driver, which reads click-through from the
  // window's ignore_cursor flag.
  FakeOverlayDesk fake;
  overlaycases::strips_are_click_through(fake);
}

TEST_F(HudEnsure, LaterCallsRefreshHiddenOrMinimizedStripsWithoutFocusingThem) {
  for (const auto& s : strips()) {
    SCOPED_TRACE(s.label);
    ASSERT_EQ(ensure(s).json, "true");
    sync();
    // Everything past this count was added after the build.
    const auto built_ops = window(s.label).operations.size();

    // Hidden by its hide command, then minimized as well.
    const std::string hide = "hide_" + s.command.substr(std::string("ensure_").size());
    // The command name is made by swapping the prefix: ensure_radio_presence_hud_overlay becomes
    // hide_radio_presence_hud_overlay. A strip whose two commands do not match in this way would
    // fail here.
    ASSERT_EQ(page_call(hide).json, "null");
    on_main([label = s.label] { (void)fw::send_window_message(*fw::get_webview_window(app(), label), fw::minimize_window()); });

    const auto again = ensure(s);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.json, "false");
    sync();
    const auto w = window(s.label);
    EXPECT_EQ(records_of(s.label), 1);
    EXPECT_TRUE(w.visible);
    EXPECT_FALSE(w.minimized);
    EXPECT_FALSE(w.focused);
    EXPECT_TRUE(w.ignore_cursor) << "a refresh always makes the strip click-through";
    // The 2 skips the hide and the minimize this test sent itself, leaving exactly the refresh.
    EXPECT_EQ(ops_since(s.label, built_ops + 2), refresh_ops(s.inner.width, s.inner.height, s.at.x, s.at.y));
    // Looks at the whole life of the window, so a focus taken during the build fails here too.
    EXPECT_EQ(std::ranges::count(w.operations, std::string("focus")), 0);
  }
}

TEST_F(HudEnsure, WithoutMonitorStripsStandAtTheirFallbackAndFollowTheMonitorOnRefresh) {
  // Emptied before the first ensure, so the strips are built at their fallback and not moved there
  // later.
  desk().set_monitors({});
  for (const auto& s : strips()) {
    SCOPED_TRACE(s.label);
    ASSERT_EQ(ensure(s).json, "true");
    sync();
    const auto w = window(s.label);
    ASSERT_TRUE(w.spec.position);
    EXPECT_EQ(position_op(w.spec.position->x, w.spec.position->y), position_op(s.fallback.x, s.fallback.y));
  }
  // The error is set while a usable monitor is listed, so the fallback seen below can only come
  // from the failing query.
  desk().set_monitor_error("the display went away");
  desk().set_monitors({monitor(1920, 1080, 1.0)});
  for (const auto& s : strips()) {
    ASSERT_EQ(ensure(s).json, "false");
    sync();
    // A refresh is five operations with the position second, hence four from the end. Adding an
    // operation after the position shifts this index, here and in the tests below.
    EXPECT_EQ(window(s.label).operations.at(window(s.label).operations.size() - 4),
              position_op(s.fallback.x, s.fallback.y))
        << s.label << ": a failing monitor query also gives the fallback";
  }
  desk().set_monitor_error(std::nullopt);
  // With the query working again the same windows move to their normal place, so a fallback is not
  // remembered.
  for (const auto& s : strips()) {
    ASSERT_EQ(ensure(s).json, "false");
    sync();
    EXPECT_EQ(window(s.label).operations.at(window(s.label).operations.size() - 4), position_op(s.at.x, s.at.y))
        << s.label;
  }
}

TEST_F(HudEnsure, StripsStandOnThePrimaryMonitorWhereverItLiesOnTheDesktop) {
  desk().set_monitors({monitor(1920, 1080, 1.0, {-1920, 200})});
  for (const auto& s : strips()) {
    SCOPED_TRACE(s.label);
    // Positions are desktop coordinates, so the monitor's origin is added: a strip at x 1624 is
    // expected at 1624 - 1920 = -296. Negative values are valid and must not be clamped to zero.
    const auto there = position_op(s.at.x - 1920, s.at.y + 200);
    ASSERT_EQ(ensure(s).json, "true");
    sync();
    const auto w = window(s.label);
    ASSERT_TRUE(w.spec.position);
    EXPECT_EQ(position_op(w.spec.position->x, w.spec.position->y), there);
    ASSERT_EQ(ensure(s).json, "false");
    sync();
    EXPECT_EQ(window(s.label).operations.at(window(s.label).operations.size() - 4), there);
  }
}

TEST_F(HudEnsure, ConcurrentCallsBuildEachStripOnce) {
  constexpr int kCallsPerStrip = 4;
  std::vector<std::pair<std::string, std::future<headless::InvokeResult>>> calls;
  for (int i = 0; i < kCallsPerStrip; ++i) {
    // All calls are started before the first answer is read. Going through the strips inside the
    // outer loop mixes them, so calls for one strip overlap with calls for the others.
    for (const auto& s : strips()) calls.emplace_back(s.label, desk().invoke("main", s.command, "{}"));
  }
  std::map<std::string, std::vector<std::string>> answers;
  for (auto& [label, answer] : calls) {
    // The wait is bounded, so a deadlock between the locks ends as a failure and not as a hang.
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << label;
    answers[label].push_back(answer.get().json);
  }
  sync();
  for (const auto& s : strips()) {
    // The order of the answers is not fixed. Sorted, "false" comes before "true", so four calls
    // must give three "false" followed by one "true".
    auto& got = answers[s.label];
    std::ranges::sort(got);
    std::vector<std::string> want(kCallsPerStrip - 1, "false");
    want.push_back("true");
    EXPECT_EQ(got, want) << s.label;
    EXPECT_EQ(records_of(s.label), 1) << s.label;
    EXPECT_TRUE(window(s.label).ignore_cursor) << s.label << ": a refreshed strip is click-through, dispatch too";
  }
}

// Each ensure runs under its own strip's creation lock: while the test holds
// a strip's lock, that strip's ensure waits and builds nothing; another
// strip's ensure goes ahead; released, the waiting one builds the strip.
TEST_F(HudEnsure, AnEnsureWaitsForItsStripsLockAndNoOther) {
  // Looked up with at(), which throws for a label that is not listed, so a new strip needs its
  // lock added here.
  const std::map<std::string, std::mutex*> locks = {
      {"gps-hud", &overlays::GPS_HUD_LOCK},           {"location-hud", &overlays::LOCATION_HUD_LOCK},
      {"signal-hud", &overlays::SIGNAL_HUD_LOCK},     {"dispatch-hud", &overlays::DISPATCH_HUD_LOCK},
      {"radio-presence-hud", &overlays::RADIO_PRESENCE_HUD_LOCK}};
  const auto all = strips();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Strip& held = all[i];
    // Locked before the call is sent, otherwise the ensure could finish first. If an assertion
    // below leaves the test early, the destructor releases the lock.
    std::unique_lock lock(*locks.at(held.label));
    auto waiting = desk().invoke("main", held.command, held.args);
    // Here the timeout is the expected result, so each strip costs the full 300 ms.
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << held.label << " did not wait for its lock";
    sync();
    EXPECT_EQ(records_of(held.label), 0) << held.label << " was built under a held lock";
    // The first strip has no earlier one to try. Later rounds use the strip built in the round
    // before, which is why its answer is "false".
    if (i > 0) {
      const Strip& other = all[i - 1];
      auto free = desk().invoke("main", other.command, other.args);
      ASSERT_EQ(free.wait_for(5s), std::future_status::ready) << other.label << " waited for " << held.label;
      EXPECT_EQ(free.get().json, "false") << other.label << " is there and refreshed";
    }
    // Released before the wait, because the call cannot finish while this thread holds the lock.
    lock.unlock();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << held.label;
    EXPECT_EQ(waiting.get().json, "true") << held.label;
    sync();
    EXPECT_EQ(records_of(held.label), 1) << held.label;
  }
}

TEST_F(HudEnsure, RadioPresenceHeightSizesAndPlacesTheStrip) {
  // Relies on the radio-presence strip being the last row of the table; the others have no place
  // in this test.
  const Strip s = strips().back();
  ASSERT_EQ(ensure(s, R"({"height":100.5})").json, "true");
  sync();
  auto w = window(s.label);
  EXPECT_EQ(size_op(w.size.width, w.size.height), size_op(280, 100.5));
  // The strip is centred vertically by its height: (1080 - 100.5) / 2 = 489.75.
  EXPECT_EQ(position_op(w.spec.position->x, w.spec.position->y), position_op(1624, (1080 - 100.5) / 2));

  // A new height resizes and re-places the existing strip; min and max stay.
  ASSERT_EQ(ensure(s, R"({"height":100000000000000000000})").json, "false");
  sync();
  w = window(s.label);
  // The huge height is accepted and limited to 420, the strip's maximum, which puts the top at
  // (1080 - 420) / 2 = 330.
  EXPECT_EQ(std::vector<std::string>(w.operations.end() - 5, w.operations.end()), refresh_ops(280, 420, 1624, 330));
  EXPECT_EQ(size_op(w.min_size->width, w.min_size->height), size_op(240, 72));
  EXPECT_EQ(size_op(w.max_size->width, w.max_size->height), size_op(300, 420));

  ASSERT_EQ(ensure(s, R"({"height":null})").json, "false");
  sync();
  EXPECT_EQ(window(s.label).operations.back(), "unminimize");
  // A null height is not an error: it gives the strip's default height of 280 and not the 420 of
  // the call before.
  EXPECT_EQ(window(s.label).size.height, 280);

  // An argument that is not a number is the answer; the strip is left alone.
  const auto ops_before = window(s.label).operations.size();
  // The count was taken just before this call, so a refresh that ran in spite of the bad argument
  // would show as added operations.
  const auto bad = ensure(s, R"({"height":true})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json, json_text("invalid args `height` for command `ensure_radio_presence_hud_overlay`: "
                                "invalid type: boolean `true`, expected f64"));
  sync();
  EXPECT_EQ(window(s.label).operations.size(), ops_before);
}

// The flow itself, with a competing builder that takes the label between the
// lookup and the build, and with a fatal condition inside the lock.
TEST_F(HudEnsure, LabelTakenAtBuildTimeRefreshesTheWinnerAndAFatalBuildFreesTheLock) {
  // Shared by both flows below, so the second one also shows that the first gave the lock back.
  std::mutex lock;
  std::atomic<int> refreshes{0};
  // The steps in order: the lock, the label to look up, the making of the spec, the refresh of an
  // existing window and the work after a build of one's own.
  const overlays::HudEnsureSteps raced{
      lock, "raced-hud",
      [] {
        // The spec is made after the lookup has found nothing and before the build, so taking the
        // label here is just the race between two builders.
        auto other = fw::build_webview_window(
            fw::new_webview_window_builder(app(), "raced-hud", *base::Url::parse("about:blank")));
        EXPECT_TRUE(other.has_value());
        overlays::OverlayWindowSpec spec;
        spec.label = "raced-hud";
        spec.path = "/mdt/raced-hud";
        spec.inner_size = {100, 100};
        return spec;
      },
      [&](const fw::WebviewWindow& w) {
        EXPECT_EQ(w.label(), "raced-hud");
        ++refreshes;
      },
      [](const fw::WebviewWindow&) { ADD_FAILURE() << "nothing was built by this call"; }};
  // The answer is false although no window was there at the lookup: losing the race counts as
  // finding the strip, and the winner is refreshed once.
  EXPECT_EQ(overlays::ensure_hud(app(), raced), false);
  EXPECT_EQ(refreshes, 1);

  // fw::fatal throws while the spec is being made, so neither of the later steps is reached, and
  // the one after the build can be null.
  const overlays::HudEnsureSteps fatal{lock, "fatal-hud", []() -> overlays::OverlayWindowSpec { fw::fatal("boom"); },
                                       [](const fw::WebviewWindow&) {}, nullptr};
  EXPECT_THROW((void)overlays::ensure_hud(app(), fatal), fw::FatalError);
  // try_lock reports a lock left behind as a failure where lock() would wait without end. It takes
  // the mutex when it succeeds, so the unlock must follow: destroying a locked std::mutex is
  // undefined.
  ASSERT_TRUE(lock.try_lock()) << "the lock is released on the way out";
  lock.unlock();
}

}  // namespace
}  // namespace tessaryn::cmdtest
