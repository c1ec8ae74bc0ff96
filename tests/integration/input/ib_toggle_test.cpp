// Overlay toggle keys on the whole program: a new press while the game is in
// front, and the main window is not, toggles that key's overlay once.
#include "ib_fixture.h"

#include <thread>

#include "input/hooks.h"

namespace tessaryn::inputtest {
namespace {

using ToggleKeys = HookTest;
using input::RADIO_TOGGLE_PRESSED;

bool visible(std::string_view label) {
  const auto state = desk().window_state(label);
  return state && !state->destroyed && state->visible;
}
long hides(std::string_view label) {
  const auto state = desk().window_state(label).value_or(headless::WindowState{});
  return std::ranges::count(state.operations, std::string("hide"));
}
// Toggle tasks run on workers: give a task that should not exist time to show.
void settle() { std::this_thread::sleep_for(200ms); }

TEST_F(ToggleKeys, NamesResolveAndEachOverlayTogglesOnItsKey) {
  launch();
  FakeInputDesk fake(main_hwnd_);
  inputcases::each_toggle_key_opens_its_overlay(fake);
}

TEST_F(ToggleKeys, OnlyTheGameInFrontToggles) {
  launch();
  FakeInputDesk fake(main_hwnd_);
  inputcases::toggle_keys_by_the_window_in_front(fake);
}

TEST_F(ToggleKeys, HeldKeyStartsOneTaskAndTheNextPressAnother) {
  launch();
  ASSERT_EQ(bind_toggles("", "f6", ""), "null");
  os_desktop().set_window_title(kGame, u"rObLoX Player");
  os_desktop().set_foreground_window(kGame);
  key(os::VK_F6, false);
  ASSERT_TRUE(desk().wait_until([] { return visible("radio-overlay"); }));
  key(os::VK_F6, false);  // auto-repeats
  key(os::VK_F6, false);
  key(os::VK_F6, true);
  EXPECT_FALSE(RADIO_TOGGLE_PRESSED.load());
  settle();
  EXPECT_TRUE(visible("radio-overlay"));
  EXPECT_EQ(hides("radio-overlay"), 0);
  key(os::VK_F6, false);
  EXPECT_TRUE(desk().wait_until([] { return !visible("radio-overlay"); }));
}

TEST_F(ToggleKeys, NothingStartsUnlessTheGameIsInFrontAndTheMainWindowIsNot) {
  launch();
  constexpr os::HWND kChild = 0x7100;
  os_desktop().add_window(kChild, u"Roblox", main_hwnd_);  // a child of the main window, whatever its title
  ASSERT_EQ(bind_toggles("", "f6", ""), "null");

  os_desktop().set_foreground_window(kOther);
  key(os::VK_F6, false);
  EXPECT_FALSE(RADIO_TOGGLE_PRESSED.load());
  // Held while switching to the game: the next auto-repeat is a new press.
  os_desktop().set_foreground_window(kGame);
  key(os::VK_F6, false);
  ASSERT_TRUE(desk().wait_until([] { return visible("radio-overlay"); }));
  EXPECT_TRUE(RADIO_TOGGLE_PRESSED.load());
  // A message with the main window (or its child) in front clears the press ...
  for (const os::HWND front : {main_hwnd_, kChild}) {
    os_desktop().set_foreground_window(front);
    key(os::VK_F6, false);
    EXPECT_FALSE(RADIO_TOGGLE_PRESSED.load());
  }
  settle();
  EXPECT_EQ(hides("radio-overlay"), 0);
  // ... so the next auto-repeat in the game counts again.
  os_desktop().set_foreground_window(kGame);
  key(os::VK_F6, false);
  EXPECT_TRUE(desk().wait_until([] { return !visible("radio-overlay"); }));
  key(os::VK_F6, true);

  // An overlay of the shell in front is not the game.
  os_desktop().set_foreground_window(desk().window_state("radio-overlay")->handle);
  key(os::VK_F6, false);
  settle();
  EXPECT_EQ(hides("radio-overlay"), 1);
  EXPECT_FALSE(visible("radio-overlay"));
}

TEST_F(ToggleKeys, RebindingClearsHeldKeysAndUnknownNamesTurnTogglesOff) {
  launch();
  ASSERT_EQ(bind_toggles("f6", "f6", ""), "null");  // one key for two overlays
  os_desktop().set_foreground_window(kGame);
  key(os::VK_F6, false);
  EXPECT_TRUE(desk().wait_until([] { return visible("radio-overlay") && visible("mdt-device-overlay"); }));
  ASSERT_TRUE(input::MDT_TOGGLE_PRESSED.load());

  ASSERT_EQ(bind_toggles("f6", "f6", ""), "null");
  EXPECT_FALSE(input::MDT_TOGGLE_PRESSED.load());
  EXPECT_FALSE(RADIO_TOGGLE_PRESSED.load());
  key(os::VK_F6, false);  // still held: taken as a new press
  EXPECT_TRUE(desk().wait_until([] { return !visible("radio-overlay"); }));

  ASSERT_EQ(bind_toggles("", "f10", "nope"), "null");
  EXPECT_EQ(input::MDT_TOGGLE_VK.load(), 0u);
  EXPECT_EQ(input::RADIO_TOGGLE_VK.load(), 0u);
  EXPECT_EQ(input::PHONE_TOGGLE_VK.load(), 0u);
  EXPECT_NE(input::KEYBOARD_HOOK.load(), 0u);
}

TEST_F(ToggleKeys, PushToTalkAndAToggleOnOneKeyBothAct) {
  launch();
  ASSERT_EQ(bind_ptt("f6"), "null");
  ASSERT_EQ(bind_toggles("", "f6", ""), "null");
  os_desktop().set_foreground_window(kGame);
  key(os::VK_F6, false);
  EXPECT_EQ(web_messages("main"), std::vector<std::string>{std::string(input::kPttDownMessage)});
  EXPECT_TRUE(desk().wait_until([] { return visible("radio-overlay"); }));
}

}  // namespace
}  // namespace tessaryn::inputtest
