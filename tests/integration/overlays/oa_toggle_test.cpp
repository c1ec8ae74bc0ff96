// The overlay toggles on the whole program, run from a worker as the page's
// tasks and the toggle keys run them: the MDT-device, Lens and mini MDT
// overlays that open and close with their fade, the radio and phone overlays
// that hide and come back at the current scale, and the toggle-key task.
#include <functional>
#include <string>
#include <vector>

#include "oa_fixture.h"
#include "overlay_cases.h"
#include "overlays/opacity.h"
#include "overlays/overlay_commands.h"
#include "overlays/overlay_scales.h"
#include "overlays/overlay_window.h"
#include "overlays/toggles.h"
#include "site/window_lookup.h"

namespace tessaryn::cmdtest {
namespace {

using overlays::OverlayResult;
using overlaycases::closing_overlays;

// Drives the overlay toggles from a worker thread against the headless desktop and checks what
// each one leaves behind: its answer, the window's spec and logged operations, the layered style
// and alpha, and the log lines. The usual order is toggle, sync(), then read, because the window
// records are copied into locals that later events do not update. Two families differ: the closing
// overlays lose their window on the next toggle, while radio and phone hide and keep theirs. Scale
// globals are written before the toggle that has to pick them up, and the last two tests stop the
// event loop to get the error answers.
class OverlayToggles : public OverlayTest {};

TEST_F(OverlayToggles, ClosingOverlaysOpenCentredFocusedOpaqueAndCloseOnTheNextToggle) {
  for (const auto& o : closing_overlays()) {
    SCOPED_TRACE(o.label);
    // Marked before the toggle, so the opening lines compared below are the ones this round wrote;
    // it moves forward later for the closing lines.
    auto from = mark();
    ASSERT_EQ(on_worker([&] { return o.toggle(app()); }), OverlayResult(true));
    sync();

    const auto w = window(o.label);
    EXPECT_EQ(w.spec.url.href(), site() + o.path + "?shell=desktop");
    EXPECT_EQ(w.spec.title, o.title);
    EXPECT_EQ(w.spec.init_script, overlays::overlay_init_script(overlays::BackgroundScript::Transparent));
    EXPECT_EQ(w.spec.browser_args, "--autoplay-policy=no-user-gesture-required");
    ASSERT_TRUE(w.spec.inner_size && w.spec.min_inner_size);
    EXPECT_EQ(size_op(w.spec.inner_size->width, w.spec.inner_size->height), size_op(o.inner.width, o.inner.height));
    EXPECT_EQ(size_op(w.spec.min_inner_size->width, w.spec.min_inner_size->height), size_op(o.min.width, o.min.height));
    // Here the maximum is compared only for being present; the MDT device's own maximum is checked
    // with its scale in a later test.
    EXPECT_EQ(w.spec.max_inner_size.has_value(), o.max.has_value());
    EXPECT_TRUE(w.spec.center);
    EXPECT_FALSE(w.spec.position);
    EXPECT_EQ(w.spec.resizable, o.resizable);
    EXPECT_EQ(w.spec.maximizable, o.maximizable);
    EXPECT_FALSE(w.spec.skip_taskbar);
    EXPECT_FALSE(w.spec.decorations);
    EXPECT_FALSE(w.spec.shadow);
    EXPECT_TRUE(w.spec.transparent);
    EXPECT_TRUE(w.spec.always_on_top);
    EXPECT_TRUE(w.spec.floats_over_fullscreen);
    EXPECT_TRUE(w.spec.focused);
    // The build is followed by these three operations in this order and by nothing else, so an
    // extra resize or move in the opening path fails here.
    EXPECT_EQ(w.operations, (std::vector<std::string>{"show", "unminimize", "focus"}));
    EXPECT_TRUE(w.visible);
    EXPECT_TRUE(w.focused);

    // Layered and opaque before any focus change; the page class on at once.
    auto os = os_state(o.label);
    // The local variable does not hide the namespace of the same name: in front of :: the compiler
    // looks only for namespaces, types and templates.
    EXPECT_NE(os.ex_style & os::WS_EX_LAYERED, 0);
    EXPECT_EQ(os.alpha, std::optional<std::uint8_t>(255));
    EXPECT_EQ(os.layered_flags, os::LWA_ALPHA);
    const auto class_on = overlays::document_class_script(true);
    const auto class_off = overlays::document_class_script(false);
    // Counted rather than searched for, so that a class script sent twice during the opening fails
    // as well as a missing one.
    EXPECT_EQ(std::ranges::count(w.scripts, class_on), o.page_class ? 1 : 0);

    auto lines = o.opening_lines;
    // The table's second line stops short of the URL, because site() is known only at run time.
    // Appending needs a row with at least two lines, and working on a copy leaves the row itself
    // unchanged.
    lines[1] += site() + o.path;  // logged URLs leave the query out
    EXPECT_EQ(overlay_lines_since(from), lines);

    // The fade follows the focus, also twice in a row.
    for (bool focused : {false, false, true}) {
      // Losing the focus twice must not fade the window further: the sequence false, false, true
      // expects faded_alpha, faded_alpha, 255.
      desk().fire_focus(o.label, focused);
      sync();
      EXPECT_EQ(os_state(o.label).alpha, std::optional<std::uint8_t>(focused ? 255 : o.faded_alpha));
      if (o.page_class) {
        EXPECT_EQ(window(o.label).scripts.back(), focused ? class_on : class_off);
      }
    }

    // Each document the window finishes loading gets the class from the
    // focus the window has then, and nothing else.
    for (bool focused : {false, true}) {
      desk().fire_focus(o.label, focused);
      sync();
      // Copied once the focus change has settled, so the script that change sent is already
      // counted and the difference to the later copy comes from finish_load alone: one script for
      // a row with page_class, none otherwise.
      const auto before = window(o.label);
      desk().finish_load(o.label);
      sync();
      const auto after = window(o.label);
      ASSERT_EQ(after.scripts.size(), before.scripts.size() + (o.page_class ? 1 : 0));
      if (o.page_class) {
        EXPECT_EQ(after.scripts.back(), focused ? class_on : class_off);
      }
      EXPECT_EQ(os_state(o.label).alpha, std::optional<std::uint8_t>(focused ? 255 : o.faded_alpha));
      EXPECT_EQ(after.operations, before.operations);
    }

    // Hidden or not, the next toggle closes it.
    hide(o.label);
    // The window was hidden just above to show that these toggles go by its existence. A hidden
    // radio or phone would be shown again and answer true; these close and answer false.
    from = mark();
    EXPECT_EQ(on_worker([&] { return o.toggle(app()); }), OverlayResult(false));
    // The removal is awaited, because the reopening below needs the label free; with the old
    // window still there it would be one more toggle of that window.
    ASSERT_TRUE(desk().wait_until([&] { return !has_window(o.label); }));
    EXPECT_EQ(overlay_lines_since(from), o.closing_lines);

    // Reopened: a new window, opaque again.
    EXPECT_EQ(on_worker([&] { return o.toggle(app()); }), OverlayResult(true));
    // The old window was last left hidden and had been faded on the way; the new one must start
    // from 255 and inherit neither.
    sync();
    EXPECT_EQ(os_state(o.label).alpha, std::optional<std::uint8_t>(255));
    EXPECT_EQ(on_worker([&] { return o.toggle(app()); }), OverlayResult(false));
    ASSERT_TRUE(desk().wait_until([&] { return !has_window(o.label); }));
  }
}

// The steps and expected values are in the shared overlay cases, which reach this desktop through
// FakeOverlayDesk. For a label with no window that driver reads a default record, so a missing
// window shows up as default values and not as a crash.
TEST_F(OverlayToggles, FadeFollowsTheFocus) {
  FakeOverlayDesk fake;
  overlaycases::fade_follows_the_focus(fake);
}

// Shared cases again, so a change to an expected value belongs in the case tables and a change in
// how it is read belongs in the driver.
TEST_F(OverlayToggles, TogglesShowHideAndClose) {
  FakeOverlayDesk fake;
  overlaycases::toggles_show_hide_and_close(fake);
}

TEST_F(OverlayToggles, MdtDeviceSizeFollowsTheScaleReadAtOpening) {
  // Both rows scale one base width of 820: 820 * 600 / 1000 = 492 and 820 * 1600 / 1000 = 1312.
  // The heights grow by the same factor, so the shape stays the same.
  const struct {
    std::uint32_t permille;
    fw::LogicalSize size;
  } rows[] = {{600, {492, 330.1548568747067}}, {1600, {1312, 880.4129516658845}}};
  for (const auto& r : rows) {
    // Set before the toggle, as the size is decided while the window is built. Closing the window
    // at the end of the round is what lets the next row's scale take effect.
    overlays::MDT_DEVICE_SCALE_PERMILLE = r.permille;
    ASSERT_EQ(on_worker([] { return overlays::toggle_mdt_device_window(app()); }), OverlayResult(true));
    sync();
    const auto w = window("mdt-device-overlay");
    ASSERT_TRUE(w.spec.inner_size && w.spec.max_inner_size);
    EXPECT_EQ(size_op(w.spec.inner_size->width, w.spec.inner_size->height), size_op(r.size.width, r.size.height));
    // The maximum equals the opening size, so at either scale the overlay opens as large as it may
    // become.
    EXPECT_EQ(size_op(w.spec.max_inner_size->width, w.spec.max_inner_size->height),
              size_op(r.size.width, r.size.height));
    ASSERT_EQ(on_worker([] { return overlays::toggle_mdt_device_window(app()); }), OverlayResult(false));
    // Gone from the desktop and from the program's windows too: the next
    // toggle opens a new window.
    ASSERT_TRUE(desk().wait_until([] {
      return !has_window("mdt-device-overlay") &&
             !site::find_webview_window(app(), "mdt-device-overlay", site::Lookup::Snapshot);
    }));
  }
}

TEST_F(OverlayToggles, AFadeWithAWindowAlreadyLayeredWritesOnlyTheAlpha) {
  ASSERT_EQ(on_worker([] { return overlays::toggle_veskar_lens_window(app()); }), OverlayResult(true));
  sync();
  const auto hwnd = window("veskar-lens-overlay").handle;
  auto& os = headless::os_desktop();

  // Not yet layered: the style read is written back with the layered bit only.
  on_main([hwnd] { (void)os::set_window_long_ptr(hwnd, os::GWL_EXSTYLE, 0x8); });
  // Cleared after the set-up write to the style, so the recorded calls are those the focus change
  // causes.
  os.clear_calls();
  desk().fire_focus("veskar-lens-overlay", false);
  sync();
  // The bit 0x8 has to survive. Writing WS_EX_LAYERED alone would drop the style the window
  // already had, which is why the style is read before it is written.
  EXPECT_EQ(os.window_state(hwnd).ex_style, 0x8 | os::WS_EX_LAYERED);
  EXPECT_EQ(os.call_names(),
            (std::vector<std::string>{"GetWindowLongPtrW", "SetWindowLongPtrW", "SetLayeredWindowAttributes"}));

  // Already layered: the style is left alone.
  os.clear_calls();
  desk().fire_focus("veskar-lens-overlay", true);
  sync();
  // The style is still read, since that is how the fade finds the layered bit already set; only
  // the write is skipped.
  EXPECT_EQ(os.call_names(), (std::vector<std::string>{"GetWindowLongPtrW", "SetLayeredWindowAttributes"}));
  EXPECT_EQ(os.window_state(hwnd).alpha, std::optional<std::uint8_t>(255));
}

TEST_F(OverlayToggles, RadioHidesWhenVisibleAndComesBackAtTheCurrentScaleAndCorner) {
  // One mark serves the whole test: the check on the last line covers the opening, the hiding and
  // both re-showings, and the radio must write no overlay line in any of them.
  auto from = mark();
  ASSERT_EQ(on_worker([] { return overlays::toggle_radio_window(app()); }), OverlayResult(true));
  sync();
  auto w = window("radio-overlay");
  EXPECT_EQ(w.spec.url.href(), site() + "/mdt/radio-overlay?shell=desktop");
  EXPECT_EQ(w.spec.title, "Tessaryn Radio Overlay");
  EXPECT_EQ(w.spec.init_script, overlays::overlay_init_script(overlays::BackgroundScript::TransparentNoMenu));
  ASSERT_TRUE(w.spec.inner_size && w.spec.min_inner_size && w.spec.max_inner_size && w.spec.position);
  EXPECT_EQ(size_op(w.spec.inner_size->width, w.spec.inner_size->height), size_op(320, 860));
  EXPECT_EQ(size_op(w.spec.max_inner_size->width, w.spec.max_inner_size->height), size_op(320, 860));
  // On the 1920 x 1080 monitor this leaves 20 to the right of the window (1580 + 320 = 1900) and
  // 64 below it (156 + 860 = 1016).
  EXPECT_EQ(position_op(w.spec.position->x, w.spec.position->y), position_op(1580, 156));
  EXPECT_FALSE(w.spec.center);
  EXPECT_FALSE(w.spec.resizable);
  EXPECT_TRUE(w.spec.skip_taskbar);
  EXPECT_TRUE(w.spec.focused);
  EXPECT_EQ(w.operations, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_FALSE(os_state("radio-overlay").alpha);  // no fade on the radio

  EXPECT_EQ(on_worker([] { return overlays::toggle_radio_window(app()); }), OverlayResult(false));
  sync();
  EXPECT_FALSE(window("radio-overlay").visible);
  // Hidden and not destroyed is what separates this toggle from the closing overlays, and the
  // re-showing below depends on the same window being there.
  EXPECT_FALSE(window("radio-overlay").destroyed);

  // Shown again at the scale and on the monitor as they are now.
  overlays::RADIO_SCALE_PERMILLE = 1500;
  // Scale and monitor both change while the radio is hidden, so a size or corner remembered from
  // the build would give the wrong numbers below.
  desk().set_monitors({monitor(2560, 1440, 1.25)});
  const auto before = window("radio-overlay").operations.size();
  EXPECT_EQ(on_worker([] { return overlays::toggle_radio_window(app()); }), OverlayResult(true));
  sync();
  // The monitor is 2560 / 1.25 = 2048 by 1440 / 1.25 = 1152 in logical units. The width 320 * 1.5
  // = 480 puts the left edge at 2048 - 480 - 20 = 1548. The height 860 * 1.5 = 1290 is more than
  // 1152, so the lower margin cannot be kept, and the top is expected at 16 instead of a negative
  // place.
  auto expected = pinned_ops(480, 1290, 1548, 16);
  expected.insert(expected.end(), {"show", "unminimize", "focus"});
  EXPECT_EQ(ops_since("radio-overlay", before), expected);
  EXPECT_TRUE(window("radio-overlay").visible);

  // No monitor: the fallback corner.
  hide("radio-overlay");
  desk().set_monitors({});
  const auto again = window("radio-overlay").operations.size();
  EXPECT_EQ(on_worker([] { return overlays::toggle_radio_window(app()); }), OverlayResult(true));
  sync();
  // Index 3 is the position, the fourth operation of a re-showing. It comes before show, so the
  // window is moved before it appears.
  EXPECT_EQ(ops_since("radio-overlay", again)[3], position_op(20, 20));
  EXPECT_TRUE(overlay_lines_since(from).empty());
}

TEST_F(OverlayToggles, RadioTogglesStartedTogetherLeaveOneWindowWithoutAnError) {
  // Both threads start with no window, so both may try to build one. std::launch::async matters
  // here: a deferred task would run inside get(), and the two calls would simply follow one
  // another.
  auto first = std::async(std::launch::async, [] { return overlays::toggle_radio_window(app()); });
  auto second = std::async(std::launch::async, [] { return overlays::toggle_radio_window(app()); });
  const auto a = first.get();
  const auto b = second.get();
  // The streamed message is evaluated only when the assertion fails, which is the one case in
  // which error() may be read. The assertion also guards the dereference below.
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  // Which thread comes first is not fixed, and the second may hide the window the first has just
  // shown, so the test asks for one true answer and does not say whose.
  EXPECT_TRUE(*a || *b);
  sync();
  EXPECT_EQ(records_of("radio-overlay"), 1);
}

TEST_F(OverlayToggles, PhoneIsCreatedFocusedHiddenAndShownCentredAtTheCurrentScale) {
  ASSERT_EQ(on_worker([] { return overlays::toggle_phone_window(app()); }), OverlayResult(true));
  sync();
  auto w = window("phone-overlay");
  EXPECT_EQ(w.spec.url.href(), site() + "/mdt/phone-overlay?shell=desktop");
  EXPECT_EQ(w.spec.title, "Tessaryn Phone");
  EXPECT_EQ(w.spec.init_script, overlays::overlay_init_script(overlays::BackgroundScript::TransparentNoMenu));
  ASSERT_TRUE(w.spec.inner_size && w.spec.min_inner_size && w.spec.max_inner_size && w.spec.position);
  EXPECT_EQ(size_op(w.spec.inner_size->width, w.spec.inner_size->height), size_op(320, 653));
  EXPECT_EQ(size_op(w.spec.min_inner_size->width, w.spec.min_inner_size->height), size_op(320, 653));
  // Centred on the monitor: (1920 - 320) / 2 = 800 and (1080 - 653) / 2 = 213.5. Half units are
  // kept, not rounded.
  EXPECT_EQ(position_op(w.spec.position->x, w.spec.position->y), position_op(800, 213.5));
  EXPECT_TRUE(w.spec.focused);
  EXPECT_TRUE(w.spec.skip_taskbar);
  EXPECT_EQ(w.operations, (std::vector<std::string>{"show", "unminimize", "focus"}));

  EXPECT_EQ(on_worker([] { return overlays::toggle_phone_window(app()); }), OverlayResult(false));
  sync();
  EXPECT_FALSE(window("phone-overlay").visible);

  overlays::PHONE_SCALE_PERMILLE = 1500;
  const auto before = window("phone-overlay").operations.size();
  EXPECT_EQ(on_worker([] { return overlays::toggle_phone_window(app()); }), OverlayResult(true));
  sync();
  // At 1.5 the phone is 480 x 979.5, so the centre moves to (1920 - 480) / 2 = 720 and (1080 -
  // 979.5) / 2 = 50.25. Keeping the old corner would leave the larger window off centre.
  auto expected = pinned_ops(480, 979.5, 720, 50.25);
  expected.insert(expected.end(), {"show", "unminimize", "focus"});
  EXPECT_EQ(ops_since("phone-overlay", before), expected);
}

TEST_F(OverlayToggles, PhoneCreationMeetingATakenLabelShowsTheExistingWindow) {
  // The creation is called directly, here and again below, so that the second call meets the taken
  // label at the build itself and not in a toggle's own look at the window.
  ASSERT_EQ(on_worker([] { return overlays::create_phone_window(app(), false); }), OverlayResult(true));
  sync();
  hide("phone-overlay");
  desk().set_monitors({monitor(1920, 1080, 1.25)});
  overlays::PHONE_SCALE_PERMILLE = 1250;
  const auto before = window("phone-overlay").operations.size();
  // The build is refused ("already exists"): the window there is shown instead.
  EXPECT_EQ(on_worker([] { return overlays::create_phone_window(app(), true); }), OverlayResult(true));
  sync();
  // The monitor is 1536 x 864 in logical units and the phone 320 * 1.25 = 400 by 653 * 1.25 =
  // 816.25, which gives (1536 - 400) / 2 = 568 and (864 - 816.25) / 2 = 23.875.
  auto expected = pinned_ops(400, 816.25, 568, 23.875);
  expected.insert(expected.end(), {"show", "unminimize", "focus"});
  EXPECT_EQ(ops_since("phone-overlay", before), expected);
  EXPECT_EQ(records_of("phone-overlay"), 1);
}

TEST_F(OverlayToggles, WithTheEventLoopGoneTogglesAnswerTheErrorAndCommandsAnswerFalse) {
  for (auto toggle : {overlays::toggle_mdt_device_window, overlays::toggle_radio_window,
                      overlays::toggle_phone_window, overlays::toggle_veskar_lens_window}) {
    // Each toggle succeeds once while the loop runs, so all four windows exist and the calls after
    // the stop have something to close or hide.
    ASSERT_EQ(on_worker([toggle] { return toggle(app()); }), OverlayResult(true));
  }
  sync();
  // Fetched before the loop stops and used for all calls after it.
  const auto handle = app();
  desk().stop_loop(0);
  EXPECT_EQ(ended(), 0);
  // Still listed, or visible as far as a failed query can tell: the close or
  // the hide cannot reach the event loop.
  const std::string text(fw::kSendFailedText);
  for (auto toggle : {overlays::toggle_mdt_device_window, overlays::toggle_radio_window,
                      overlays::toggle_phone_window, overlays::toggle_veskar_lens_window}) {
    EXPECT_EQ(on_worker([&] { return toggle(handle); }), OverlayResult(std::unexpected(text)));
  }
  // The hide and ensure commands count an unreadable visibility the other way:
  // nothing to hide, nothing to show, and no error.
  EXPECT_EQ(on_worker([&] { return overlays::hide_phone_overlay(handle); }), OverlayResult(false));
  EXPECT_EQ(on_worker([&] { return overlays::hide_radio_overlay(handle); }), OverlayResult(false));
  EXPECT_EQ(on_worker([&] { return overlays::ensure_phone_overlay(handle, true); }), OverlayResult(false));
}

TEST_F(OverlayToggles, TheToggleTaskRunsTheNamedToggleAndWritesOnlyItsFailures) {
  using overlays::OverlayToggle;
  // Takes the raw byte and casts it, so values that name no overlay reach the task as well. The
  // task gets its own clone of the app handle.
  const auto run_task = [](std::uint8_t which) {
    on_worker([which] {
      overlays::global_overlay_toggle_task({fw::clone_app_handle(app()), static_cast<OverlayToggle>(which)});
      return 0;
    });
  };

  // Bytes that name no overlay do nothing at all.
  auto from = mark();
  for (std::uint8_t which : {0, 5, 255}) run_task(which);
  sync();
  EXPECT_EQ(desk().windows().size(), 1u);  // main only
  EXPECT_TRUE(overlay_lines_since(from).empty());

  // Each named overlay opens; a success adds no line of the task's own.
  for (std::uint8_t which : {1, 2, 3, 4}) run_task(which);
  sync();
  for (auto label : {"mdt-device-overlay", "radio-overlay", "veskar-lens-overlay", "phone-overlay"}) {
    EXPECT_TRUE(has_window(label)) << label;
  }
  // The mark is still the one from the start, so these lines include what the overlays log when
  // they open; the word "global" tells the task's own lines from those.
  for (const auto& line : overlay_lines_since(from)) EXPECT_EQ(line.find("global"), std::string::npos) << line;

  // Failures are written behind the overlay's prefix.
  const auto handle = app();
  desk().stop_loop(0);
  EXPECT_EQ(ended(), 0);
  from = mark();
  for (std::uint8_t which : {1, 2, 3, 4}) {
    // on_worker waits for each task, so the failures are logged in the order of the bytes.
    on_worker([&] {
      overlays::global_overlay_toggle_task({handle, static_cast<OverlayToggle>(which)});
      return 0;
    });
  }
  const std::string text(fw::kSendFailedText);
  std::vector<std::string> failures;
  for (const auto& line : overlay_lines_since(from)) {
    if (line.find("global") != std::string::npos) failures.push_back(line);
  }
  // Read in order, this also fixes the byte values: 1 is the MDT device, 2 the radio, 3 the Lens
  // and 4 the phone. Renumbering them would swap lines here.
  EXPECT_EQ(failures, (std::vector<std::string>{"[tessaryn-overlay] global MDT toggle failed: " + text,
                                                "[tessaryn-overlay] global radio toggle failed: " + text,
                                                "[veskar-lens] global toggle failed: " + text,
                                                "[tessaryn-overlay] global phone toggle failed: " + text}));
}

}  // namespace
}  // namespace tessaryn::cmdtest
