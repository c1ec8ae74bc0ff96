// Push-to-talk on the whole program: a bound key or mouse button pressed
// while the main window is not in front reaches the pages once per edge.
#include "ib_fixture.h"

#include <thread>

#include "input/hook_binding.h"
#include "input/hooks.h"

namespace tessaryn::inputtest {
namespace {

using Ptt = HookTest;
using input::PTT_PRESSED;

const std::string kDown(input::kPttDownMessage);
const std::string kUp(input::kPttUpMessage);
using Messages = std::vector<std::string>;

TEST_F(Ptt, NothingActsBeforeABinding) {
  launch();
  EXPECT_TRUE(os_desktop().hooks(os::WH_KEYBOARD_LL).empty());
  EXPECT_TRUE(os_desktop().hooks(os::WH_MOUSE_LL).empty());
  on_main([] { input::post_ptt_state(true); });
  EXPECT_TRUE(web_messages("main").empty());
  EXPECT_EQ(event_count("main", true), 0);
}

TEST_F(Ptt, KeyEdgesReachEveryPageOncePerEdge) {
  launch();
  open_window("probe");
  ASSERT_EQ(bind_ptt(" F5 "), "null");
  EXPECT_EQ(input::PTT_VK.load(), os::VK_F5);
  // The main page also gets a stop event whenever the main window loses the focus.
  const long main_stops = event_count("main", false);

  key(os::VK_F5, false);
  key(os::VK_F5, false);  // auto-repeat
  key(os::VK_F5, false);
  EXPECT_EQ(web_messages("main"), Messages{kDown});
  EXPECT_TRUE(PTT_PRESSED.load());
  key(os::VK_F5, true);
  key(os::VK_F5, true);  // a release while released is delivered again
  key(os::VK_F6, false);  // not the bound key
  EXPECT_EQ(web_messages("main"), (Messages{kDown, kUp, kUp}));
  for (const char* label : {"main", "probe"}) EXPECT_EQ(event_count(label, true), 1) << label;
  EXPECT_EQ(event_count("main", false), main_stops + 2);
  EXPECT_EQ(event_count("probe", false), 2);
  EXPECT_TRUE(web_messages("probe").empty());
}

TEST_F(Ptt, SystemKeysAndInjectedKeysCountAndEveryEventIsPassedOn) {
  launch();
  ASSERT_EQ(bind_ptt("alt"), "null");
  const auto down = os_desktop().send_key(os::VK_LMENU, false, os::WM_SYSKEYDOWN, os::LLKHF_INJECTED);
  ASSERT_TRUE(down.has_value());
  EXPECT_TRUE(down->passed_on);
  const auto up = os_desktop().send_key(os::VK_LMENU, true, os::WM_SYSKEYUP);
  ASSERT_TRUE(up.has_value());
  EXPECT_TRUE(up->passed_on);
  // The generic Alt code is another key.
  key(os::VK_MENU, false);
  EXPECT_EQ(web_messages("main"), (Messages{kDown, kUp}));
}

TEST_F(Ptt, MainWindowInFrontSilencesPushToTalk) {
  launch();
  FakeInputDesk fake(main_hwnd_);
  inputcases::push_to_talk_by_the_window_in_front(fake);
}

TEST_F(Ptt, KeysByTheirPageNames) {
  launch();
  FakeInputDesk fake(main_hwnd_);
  inputcases::keys_by_their_page_names(fake);
}

// Only presses wait for the main window to be elsewhere: a release goes out
// whichever window is in front, so a press outside released over the main
// window leaves nothing held, on every path.
TEST_F(Ptt, ReleaseOverTheMainWindowEndsThePress) {
  launch();
  struct Path {
    std::string binding;
    std::function<void(bool up)> send;
  };
  const Path paths[] = {
      {"f9", [](bool up) { key(os::VK_F9, up); }},
      {"mouse3", [](bool up) { mouse(up ? os::WM_MBUTTONUP : os::WM_MBUTTONDOWN); }},
      {"mouse5",
       [](bool up) {
         os_desktop().send_raw_mouse(up ? os::RI_MOUSE_BUTTON_5_UP : os::RI_MOUSE_BUTTON_5_DOWN);
       }},
  };
  std::size_t seen = 0;
  for (const Path& path : paths) {
    ASSERT_EQ(bind_ptt(path.binding), "null") << path.binding;
    const auto since = [&] {
      auto all = web_messages("main");
      return Messages(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    };
    // Pressed outside, released over the main window: one release.
    os_desktop().set_foreground_window(kOther);
    path.send(false);
    os_desktop().set_foreground_window(main_hwnd_);
    path.send(true);
    EXPECT_EQ(since(), (Messages{kDown, kUp})) << path.binding;
    EXPECT_FALSE(PTT_PRESSED.load()) << path.binding;
    // The next press outside is a press of its own.
    os_desktop().set_foreground_window(kOther);
    path.send(false);
    EXPECT_EQ(since(), (Messages{kDown, kUp, kDown})) << path.binding;
    // A press over the main window still posts nothing; its release does.
    path.send(true);
    os_desktop().set_foreground_window(main_hwnd_);
    path.send(false);
    path.send(true);
    EXPECT_EQ(since(), (Messages{kDown, kUp, kDown, kUp, kUp})) << path.binding;
    seen = web_messages("main").size();
  }
}

TEST_F(Ptt, RebindingWhileHeldClearsThePressWithoutAnEdge) {
  launch();
  ASSERT_EQ(bind_ptt("f5"), "null");
  key(os::VK_F5, false);
  ASSERT_TRUE(PTT_PRESSED.load());
  ASSERT_EQ(bind_ptt("f5"), "null");
  EXPECT_FALSE(PTT_PRESSED.load());
  EXPECT_EQ(web_messages("main"), Messages{kDown});
  key(os::VK_F5, false);  // a new press
  EXPECT_EQ(web_messages("main"), (Messages{kDown, kDown}));
}

TEST_F(Ptt, UnknownOrEmptyKeyBindsCapsLock) {
  launch();
  for (const char* name : {"", "   ", "mouse 4", "mouse6", "f10", "spacebar"}) {
    ASSERT_EQ(bind_ptt(name), "null") << name;
    EXPECT_EQ(input::PTT_VK.load(), os::VK_CAPITAL) << name;
    EXPECT_EQ(input::PTT_MOUSE_MODE.load(), input::kPttMouseNone) << name;
  }
  key(os::VK_CAPITAL, false);
  EXPECT_EQ(web_messages("main"), Messages{kDown});
}

TEST_F(Ptt, LowLevelMouseMatchesOnlyTheBoundButton) {
  launch();
  FakeInputDesk fake(main_hwnd_);
  inputcases::buttons_by_their_page_names(fake);
}

TEST_F(Ptt, MouseButtonReachesBothPathsOnePressEachRelease) {
  launch();
  ASSERT_EQ(bind_ptt(" MOUSE4 "), "null");
  EXPECT_EQ(input::PTT_MOUSE_MODE.load(), input::kPttMouseBack);
  EXPECT_EQ(input::PTT_VK.load(), 0u);

  // One click outside the shell, seen by the low-level hook and by raw input.
  mouse(os::WM_XBUTTONDOWN, os::XBUTTON1);
  EXPECT_EQ(os_desktop().send_raw_mouse(os::RI_MOUSE_BUTTON_4_DOWN), 1u);
  mouse(os::WM_XBUTTONUP, os::XBUTTON1);
  EXPECT_EQ(os_desktop().send_raw_mouse(os::RI_MOUSE_BUTTON_4_UP), 1u);
  EXPECT_EQ(web_messages("main"), (Messages{kDown, kUp, kUp}));

  // Raw input alone; a report with both bits counts as a press.
  EXPECT_EQ(os_desktop().send_raw_mouse(os::RI_MOUSE_BUTTON_4_DOWN | os::RI_MOUSE_BUTTON_4_UP), 1u);
  EXPECT_EQ(os_desktop().send_raw_mouse(os::RI_MOUSE_BUTTON_5_DOWN), 1u);  // the other X button
  EXPECT_EQ(os_desktop().send_raw_mouse(os::RI_MOUSE_BUTTON_4_UP), 1u);
  EXPECT_EQ(web_messages("main"), (Messages{kDown, kUp, kUp, kDown, kUp}));

  // With the main window in front a raw press changes nothing.
  os_desktop().set_foreground_window(main_hwnd_);
  os_desktop().send_raw_mouse(os::RI_MOUSE_BUTTON_4_DOWN);
  EXPECT_FALSE(PTT_PRESSED.load());
  EXPECT_EQ(web_messages("main").size(), 5u);
}

TEST_F(Ptt, SubclassForwardsEveryMessageAndIgnoresOtherDevices) {
  launch();
  ASSERT_EQ(bind_ptt("mouse3"), "null");
  os_desktop().clear_calls();
  const auto answer = os_desktop().send_raw_input(main_hwnd_, os::RIM_TYPEKEYBOARD, os::RI_MOUSE_MIDDLE_BUTTON_DOWN);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(web_messages("main").empty());
  EXPECT_EQ(os_desktop().send_message(main_hwnd_, 0x0400, 7, 9), 0);
  const auto delivered = os_desktop().delivered_messages(main_hwnd_);
  ASSERT_GE(delivered.size(), 2u);
  EXPECT_EQ(delivered[delivered.size() - 2].message, os::WM_INPUT);
  EXPECT_EQ(delivered.back(), (headless::WindowMessage{0x0400, 7, 9}));

  // Back on a key: the subclass stays, only forwards, and the key acts.
  ASSERT_EQ(bind_ptt("f7"), "null");
  os_desktop().send_raw_mouse(os::RI_MOUSE_MIDDLE_BUTTON_DOWN);
  mouse(os::WM_MBUTTONDOWN);
  EXPECT_TRUE(web_messages("main").empty());
  EXPECT_EQ(os_desktop().window_state(main_hwnd_).proc, &input::raw_input_wnd_proc);
  EXPECT_EQ(os_desktop().raw_input_registrations().size(), 1u);
  key(os::VK_F7, false);
  EXPECT_EQ(web_messages("main"), Messages{kDown});
}

TEST_F(Ptt, BindingFromAnotherThreadWaitsForTheMainThread) {
  launch();
  input::InstallAnswer answer;
  std::thread caller([&] { answer = input::sync_radio_ptt_key(app(), "f9"); });
  caller.join();
  EXPECT_TRUE(answer.has_value());
  EXPECT_EQ(os_desktop().hooks(os::WH_KEYBOARD_LL).size(), 1u);
  key(os::VK_F9, false);
  EXPECT_EQ(web_messages("main"), Messages{kDown});
}

}  // namespace
}  // namespace tessaryn::inputtest
