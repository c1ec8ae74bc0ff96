// The hook procedures against the fake desktop alone (no application, so no
// edge leaves the process): what they read, the pressed state they keep, and
// that everything is passed on.
#include <gtest/gtest.h>

#include "input/hooks.h"
#include "platform/headless/os_desktop.h"

namespace tessaryn::input {
namespace {

using headless::os_desktop;
using headless::OsFn;

constexpr os::HWND kMain = 0x6001;

os::LRESULT key_event(int code, std::uint32_t vk, bool up) {
  os::KBDLLHOOKSTRUCT info;
  info.vkCode = vk;
  info.flags = up ? os::LLKHF_UP : 0;
  return keyboard_ll_proc(code, up ? os::WM_KEYUP : os::WM_KEYDOWN, reinterpret_cast<os::LPARAM>(&info));
}

TEST(HookProcedures, KeyboardEdgeRuleAndNegativeCodes) {
  PTT_VK.store(os::VK_F5);
  key_event(-1, os::VK_F5, false);  // passed on untouched
  EXPECT_FALSE(PTT_PRESSED.load());
  key_event(os::HC_ACTION, os::VK_F5, false);
  EXPECT_TRUE(PTT_PRESSED.load());
  key_event(-1, os::VK_F5, true);
  EXPECT_TRUE(PTT_PRESSED.load());
  key_event(os::HC_ACTION, os::VK_F5, true);
  EXPECT_FALSE(PTT_PRESSED.load());

  // The direction comes from LLKHF_UP, not from the message.
  os::KBDLLHOOKSTRUCT info;
  info.vkCode = os::VK_F5;
  keyboard_ll_proc(os::HC_ACTION, os::WM_KEYUP, reinterpret_cast<os::LPARAM>(&info));
  EXPECT_TRUE(PTT_PRESSED.load());
  // Other messages are not key events.
  info.flags = os::LLKHF_UP;
  keyboard_ll_proc(os::HC_ACTION, os::WM_MOUSEMOVE, reinterpret_cast<os::LPARAM>(&info));
  EXPECT_TRUE(PTT_PRESSED.load());
}

TEST(HookProcedures, MainWindowInFront) {
  EXPECT_FALSE(main_window_in_front());  // no main window stored
  PTT_HOOK_MAIN_HWND.store(kMain);
  os_desktop().add_window(kMain);
  os_desktop().add_window(0x6002, u"", kMain);
  os_desktop().add_window(0x6003, u"", 0x6002);
  os_desktop().add_window(0x6004);
  const std::pair<os::HWND, bool> cases[] = {{0, false}, {kMain, true}, {0x6002, true}, {0x6003, true}, {0x6004, false}};
  for (const auto& [front, in_front] : cases) {
    os_desktop().set_foreground_window(front);
    EXPECT_EQ(main_window_in_front(), in_front) << front;
  }
}

TEST(HookProcedures, RawInputWithoutAPreviousProcedureIsHandledAndAnswersZero) {
  os_desktop().add_window(kMain);
  ASSERT_NE(os::set_window_long_ptr(kMain, os::GWLP_WNDPROC, os::wndproc_to_long_ptr(&raw_input_wnd_proc)), 0);
  PTT_MOUSE_MODE.store(kPttMouseMiddle);
  EXPECT_EQ(os_desktop().send_raw_input(kMain, os::RIM_TYPEMOUSE, os::RI_MOUSE_MIDDLE_BUTTON_DOWN), 0);
  EXPECT_TRUE(PTT_PRESSED.load());
  EXPECT_EQ(os_desktop().send_message(kMain, 0x0400, 1, 2), 0);
  EXPECT_TRUE(os_desktop().delivered_messages(kMain).empty());

  // A failed read, or a mode outside the table, leaves the state alone.
  os_desktop().fail_next(OsFn::GetRawInputData, os::ERROR_INVALID_HANDLE, os::RID_HEADER);
  os_desktop().send_raw_input(kMain, os::RIM_TYPEMOUSE, os::RI_MOUSE_MIDDLE_BUTTON_UP);
  os_desktop().fail_next(OsFn::GetRawInputData, os::ERROR_INVALID_HANDLE, os::RID_INPUT);
  os_desktop().send_raw_input(kMain, os::RIM_TYPEMOUSE, os::RI_MOUSE_MIDDLE_BUTTON_UP);
  EXPECT_TRUE(PTT_PRESSED.load());
  PTT_MOUSE_MODE.store(4);
  os_desktop().send_raw_input(kMain, os::RIM_TYPEMOUSE, os::RI_MOUSE_MIDDLE_BUTTON_UP);
  os::MSLLHOOKSTRUCT info;
  mouse_ll_proc(os::HC_ACTION, os::WM_MBUTTONUP, reinterpret_cast<os::LPARAM>(&info));
  EXPECT_TRUE(PTT_PRESSED.load());

  PTT_MOUSE_MODE.store(kPttMouseMiddle);
  mouse_ll_proc(-1, os::WM_MBUTTONUP, reinterpret_cast<os::LPARAM>(&info));
  EXPECT_TRUE(PTT_PRESSED.load());
  mouse_ll_proc(os::HC_ACTION, os::WM_MBUTTONUP, reinterpret_cast<os::LPARAM>(&info));
  EXPECT_FALSE(PTT_PRESSED.load());
}

}  // namespace
}  // namespace tessaryn::input
