// Push-to-talk and the overlay toggle keys on the whole program, as tables of
// cases with their expected results, run by two drivers: one over the
// headless fake desktop and one over Win32 under Wine. A driver puts windows
// in front and sends keys and mouse buttons its own way; the page side
// (bindings, the main page's messages, the overlay records) is the headless
// desktop's on both.
//
// A row that only the fake desktop can make says why; the Win32 driver skips
// it. The codes are Windows' own values, written out, so that a wrong constant of
// the facade's shows.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/window.h"
#include "input/hooks.h"
#include "integration/page_side.h"
#include "input/ptt_notify.h"
#include "platform/headless/desktop.h"
#include "platform/os.h"

namespace tessaryn::inputcases {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;

inline const std::string kDown(input::kPttDownMessage);
inline const std::string kUp(input::kPttUpMessage);

// The window in front when an input comes.
enum class Front {
  Other,         // another program's window
  Game,          // a window titled "Roblox"
  MainWindow,    // the shell's main window
  MainChild,     // a child window of the main window, titled "Roblox"
  ShellOverlay,  // another top-level window of the shell's ("overlay-like")
};

inline const char* front_name(Front front) {
  switch (front) {
    case Front::Other: return "another program";
    case Front::Game: return "the game";
    case Front::MainWindow: return "the main window";
    case Front::MainChild: return "a child of the main window";
    case Front::ShellOverlay: return "a shell overlay";
  }
  return "?";
}

// What a driver does on its desktop. Each input returns once the program's
// hooks (and its raw-input window, where one is registered) have had it.
class InputDesk {
 public:
  virtual ~InputDesk() = default;
  // True: rows that only the fake desktop can make run too.
  virtual bool fake() const = 0;
  virtual void put_in_front(Front front) = 0;
  virtual void key(std::uint32_t vk, bool up) = 0;
  // A button as the system delivers a click: to the low-level mouse hooks, and
  // as a raw mouse report to the window registered for one. `down_message` is
  // the button's WM_*DOWN; `xbutton` names the X button (0: none named).
  virtual void button(std::uint32_t down_message, std::uint16_t xbutton, bool up) = 0;
  // Whether the overlay's window is shown, as the desktop reports it.
  virtual bool visible(std::string_view label) = 0;
};

// The RI_MOUSE_* transition of a button's raw report; 0 for an X button not named.
inline std::uint16_t raw_button_flags(std::uint32_t down_message, std::uint16_t xbutton, bool up) {
  std::uint16_t down = 0;
  switch (down_message) {
    case os::WM_LBUTTONDOWN: down = os::RI_MOUSE_LEFT_BUTTON_DOWN; break;
    case os::WM_RBUTTONDOWN: down = os::RI_MOUSE_RIGHT_BUTTON_DOWN; break;
    case os::WM_MBUTTONDOWN: down = os::RI_MOUSE_MIDDLE_BUTTON_DOWN; break;
    case os::WM_XBUTTONDOWN:
      down = xbutton == os::XBUTTON1 ? os::RI_MOUSE_BUTTON_4_DOWN
             : xbutton == os::XBUTTON2 ? os::RI_MOUSE_BUTTON_5_DOWN : 0;
      break;
    default: break;
  }
  // Each RI_MOUSE_*_UP bit is its DOWN bit shifted once.
  return up ? static_cast<std::uint16_t>(down << 1) : down;
}

// ---------------------------------------------------------------------------
// The page side, the same on both desktops.

using pageside::app;
using pageside::desk;
using pageside::sync;

// The page's answer to a binding: "null", or the error as a JSON string.
inline std::string bind_ptt(const std::string& key) {
  return pageside::page_call("sync_radio_ptt_key", nlohmann::json{{"key", key}}.dump()).json;
}
inline std::string bind_toggles(const std::string& mdt, const std::string& radio, const std::string& phone) {
  return pageside::page_call("sync_overlay_toggle_keys",
                             nlohmann::json{{"mdtKey", mdt}, {"radioKey", radio}, {"phoneKey", phone}}.dump())
      .json;
}

// The push-to-talk messages the main page got, once the main thread has caught up.
inline Messages main_messages() {
  sync();
  return desk().window_state("main").value_or(headless::WindowState{}).web_messages;
}

// The main page's messages after the first `from`.
inline Messages messages_since(std::size_t from) {
  const Messages all = main_messages();
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

// A plain extra top-level window of the shell's, standing in for an overlay.
inline void open_shell_overlay() {
  ASSERT_TRUE(desk().call_on_main([] {
    ASSERT_TRUE(fw::build_webview_window(fw::new_webview_window_builder(
        app(), "overlay-like", base::Url::parse("https://example.org/").value())));
  }));
  ASSERT_TRUE(desk().wait_for_window("overlay-like").has_value());
  sync();
}

// Toggle tasks run on workers: time for a task that should not exist to show.
inline void settle() { std::this_thread::sleep_for(300ms); }

// ---------------------------------------------------------------------------
// Keys by the names the page stores, and their virtual-key codes.

struct KeyCase {
  std::string_view name;
  std::uint32_t vk;         // the key it binds
  std::uint32_t neighbour;  // a key that must not act
};

inline constexpr KeyCase kKeyCases[] = {
    {" F5 ", 0x74, 0x75},         // VK_F5, VK_F6
    {"F9", 0x78, 0x70},           // VK_F9, VK_F1
    {"q", 0x51, 0x57},            // Q, W
    {"7", 0x37, 0x38},            // 7, 8
    {"capslock", 0x14, 0xA0},     // VK_CAPITAL, VK_LSHIFT
    {"`", 0xC0, 0xDC},            // VK_OEM_3, VK_OEM_5
    {"~", 0xC0, 0xDB},            // VK_OEM_3, VK_OEM_4
    {"]", 0xDD, 0xDB},            // VK_OEM_6, VK_OEM_4
    {"\\", 0xDC, 0xDD},           // VK_OEM_5, VK_OEM_6
    {"space", 0x20, 0x0D},        // VK_SPACE, VK_RETURN
    {"ArrowLeft", 0x25, 0x27},    // VK_LEFT, VK_RIGHT
    {"pageup", 0x21, 0x22},       // VK_PRIOR, VK_NEXT
    {"delete", 0x2E, 0x2D},       // VK_DELETE, VK_INSERT
    {"alt", 0xA4, 0xA5},          // VK_LMENU, VK_RMENU
    {"alt", 0xA4, 0x12},          // VK_LMENU, VK_MENU
    // Names no key has bind Caps Lock.
    {"", 0x14, 0x74},
    {"f10", 0x14, 0x79},          // VK_F10
    {"spacebar", 0x14, 0x20},
    {"mouse 4", 0x14, 0x74},
};

// Each row: the name binds the key, whose press (and its auto-repeat) and
// release reach the main page once per edge; its neighbour does nothing.
inline void keys_by_their_page_names(InputDesk& d) {
  d.put_in_front(Front::Other);
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.name << "\" neighbour " << c.neighbour);
    ASSERT_EQ(bind_ptt(std::string(c.name)), "null");
    EXPECT_EQ(input::PTT_VK.load(), c.vk);
    const std::size_t from = main_messages().size();
    d.key(c.vk, false);
    d.key(c.vk, false);  // auto-repeat
    d.key(c.vk, true);
    d.key(c.neighbour, false);
    d.key(c.neighbour, true);
    if (::testing::Test::HasFatalFailure()) return;  // an input that never arrived
    EXPECT_EQ(messages_since(from), (Messages{kDown, kUp}));
  }
}

// ---------------------------------------------------------------------------
// Mouse buttons by their names: a click of each button with a binding.

struct ButtonCase {
  std::string_view name;
  std::uint32_t down_message;
  std::uint16_t xbutton;
  Messages edges;  // what one click posts
};

// X buttons by Windows' own numbers: 1 is the back button, 2 the forward one.
// A click of the bound button posts its press once (the hook's; raw input's
// press finds it held) and its release twice (each path posts a release).
inline const ButtonCase kButtonCases[] = {
    {"middleclick", os::WM_MBUTTONDOWN, 0, {kDown, kUp, kUp}},
    {"middle", os::WM_XBUTTONDOWN, 1, {}},
    {"middle", os::WM_LBUTTONDOWN, 0, {}},
    {"back", os::WM_XBUTTONDOWN, 1, {kDown, kUp, kUp}},
    {"back", os::WM_XBUTTONDOWN, 2, {}},
    {"back", os::WM_MBUTTONDOWN, 0, {}},
    {"Mouse4", os::WM_XBUTTONDOWN, 1, {kDown, kUp, kUp}},
    {"forward", os::WM_XBUTTONDOWN, 2, {kDown, kUp, kUp}},
    {"forward", os::WM_XBUTTONDOWN, 1, {}},
    {"mouse5", os::WM_XBUTTONDOWN, 2, {kDown, kUp, kUp}},
    // A hook message that names no X button counts for either; its raw
    // report has no button bits, so only the hook's edges come.
    {"back", os::WM_XBUTTONDOWN, 0, {kDown, kUp}},
    {"mouse5", os::WM_XBUTTONDOWN, 0, {kDown, kUp}},
    {"f5", os::WM_MBUTTONDOWN, 0, {}},
};

inline void buttons_by_their_page_names(InputDesk& d) {
  d.put_in_front(Front::Other);
  for (const ButtonCase& c : kButtonCases) {
    SCOPED_TRACE(::testing::Message() << c.name << " message " << c.down_message << " xbutton " << c.xbutton);
    ASSERT_EQ(bind_ptt(std::string(c.name)), "null");
    const std::size_t from = main_messages().size();
    d.button(c.down_message, c.xbutton, false);
    d.button(c.down_message, c.xbutton, true);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(messages_since(from), c.edges);
    EXPECT_FALSE(input::PTT_PRESSED.load());
  }
}

// ---------------------------------------------------------------------------
// The window in front: push-to-talk presses count unless the main window (or
// a child of it) is in front, its releases always do; a toggle key acts only
// with the game in front and the main window not.

struct FrontCase {
  Front front;
  Messages ptt_edges;  // what a press and release of the push-to-talk key post
  bool toggles;        // whether the radio toggle key toggles the radio overlay
  const char* fake_only = nullptr;
};

inline const FrontCase kFrontCases[] = {
    {Front::Other, {kDown, kUp}, false},
    {Front::MainWindow, {kUp}, false},
    {Front::MainChild, {kUp}, false, "the system never reports a child window in front"},
    {Front::ShellOverlay, {kDown, kUp}, false},
    {Front::Game, {kDown, kUp}, true},
    {Front::MainWindow, {kUp}, false},
    {Front::Game, {kDown, kUp}, true},
};

inline void push_to_talk_by_the_window_in_front(InputDesk& d) {
  open_shell_overlay();
  ASSERT_EQ(bind_ptt("capslock"), "null");
  for (const FrontCase& c : kFrontCases) {
    if (c.fake_only && !d.fake()) continue;
    SCOPED_TRACE(front_name(c.front));
    d.put_in_front(c.front);
    const std::size_t from = main_messages().size();
    d.key(os::VK_CAPITAL, false);
    d.key(os::VK_CAPITAL, true);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(messages_since(from), c.ptt_edges);
    EXPECT_FALSE(input::PTT_PRESSED.load());
  }
}

inline void toggle_keys_by_the_window_in_front(InputDesk& d) {
  open_shell_overlay();
  ASSERT_EQ(bind_toggles("", "f6", ""), "null");
  for (const FrontCase& c : kFrontCases) {
    if (c.fake_only && !d.fake()) continue;
    SCOPED_TRACE(front_name(c.front));
    d.put_in_front(c.front);
    const bool before = d.visible("radio-overlay");
    d.key(os::VK_F6, false);
    d.key(os::VK_F6, true);
    if (::testing::Test::HasFatalFailure()) return;
    if (c.toggles) {
      EXPECT_TRUE(desk().wait_until([&] { return d.visible("radio-overlay") != before; }));
    } else {
      settle();
      EXPECT_EQ(d.visible("radio-overlay"), before);
    }
  }
}

// Each toggle key opens its overlay, the names resolved as the page wrote them.
struct ToggleKeyCase {
  std::uint32_t vk;
  std::string_view label;
};
inline constexpr ToggleKeyCase kToggleKeyCases[] = {
    {0x74, "mdt-device-overlay"}, {0x75, "radio-overlay"}, {0x76, "phone-overlay"}};  // VK_F5, VK_F6, VK_F7

inline void each_toggle_key_opens_its_overlay(InputDesk& d) {
  ASSERT_EQ(bind_toggles("f5", " F6 ", "\xC2\xA0" "F7"), "null");
  EXPECT_EQ(input::MDT_TOGGLE_VK.load(), kToggleKeyCases[0].vk);
  EXPECT_EQ(input::RADIO_TOGGLE_VK.load(), kToggleKeyCases[1].vk);
  EXPECT_EQ(input::PHONE_TOGGLE_VK.load(), kToggleKeyCases[2].vk);
  d.put_in_front(Front::Game);
  for (const ToggleKeyCase& c : kToggleKeyCases) {
    d.key(c.vk, false);
    d.key(c.vk, true);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(desk().wait_until([&] { return d.visible(c.label); })) << c.label;
  }
}

}  // namespace tessaryn::inputcases
