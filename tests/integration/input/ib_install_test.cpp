// Hook installation through the two binding commands: what each binding puts
// in place, once, and the failures' texts and retries.
#include "ib_fixture.h"

#include <thread>

#include "input/hook_binding.h"
#include "input/hooks.h"

namespace tessaryn::inputtest {
namespace {

using Install = HookTest;
using headless::OsFn;

// The installation calls made since the last clear, as "SetWindowsHookExW 13".
std::vector<std::string> install_calls() {
  // The order of the calls is kept, since the tests compare whole lists. SetWindowLongPtrW counts
  // only when its index argument is GWLP_WNDPROC, so other window data changes do not show up as a
  // subclass.
  std::vector<std::string> out;
  for (const auto& call : os_desktop().calls()) {
    if (call.function == "SetWindowsHookExW") out.push_back(call.function + " " + std::to_string(call.args.at(0)));
    if (call.function == "SetWindowLongPtrW" && call.args.at(1) == os::GWLP_WNDPROC) out.push_back(call.function);
    if (call.function == "RegisterRawInputDevices") out.push_back(call.function);
  }
  return out;
}
using Calls = std::vector<std::string>;
// 13 and 14 are the values of WH_KEYBOARD_LL and WH_MOUSE_LL.
const std::string kKeyboardCall = "SetWindowsHookExW 13";
const std::string kMouseCall = "SetWindowsHookExW 14";

TEST_F(Install, EachPieceOnceAndOnlyWhatTheBindingNeeds) {
  launch();
  const os::WNDPROC original = os_desktop().window_state(main_hwnd_).proc;
  ASSERT_EQ(bind_ptt("f5"), "null");
  // A push-to-talk key installs the mouse hook too, but leaves the window procedure and raw input
  // alone until a mouse button is bound.
  EXPECT_EQ(install_calls(), (Calls{kKeyboardCall, kMouseCall}));
  EXPECT_EQ(input::PTT_HOOK_MAIN_HWND.load(), main_hwnd_);
  EXPECT_EQ(os_desktop().window_state(main_hwnd_).proc, original);
  EXPECT_TRUE(os_desktop().raw_input_registrations().empty());

  os_desktop().clear_calls();
  ASSERT_EQ(bind_ptt("f5"), "null");
  // The toggle keys share the keyboard hook that push-to-talk installed, so this binding has
  // nothing left to add.
  ASSERT_EQ(bind_toggles("f6", "f7", "f8"), "null");
  EXPECT_TRUE(install_calls().empty());

  // A mouse button adds the subclass and the raw mouse registration.
  ASSERT_EQ(bind_ptt("forward"), "null");
  ASSERT_EQ(bind_ptt("middle"), "null");
  // Two mouse bindings were made since the calls were cleared, yet each piece appears once: the
  // second finds both in place.
  EXPECT_EQ(install_calls(), (Calls{"SetWindowLongPtrW", "RegisterRawInputDevices"}));
  EXPECT_EQ(os_desktop().window_state(main_hwnd_).proc, &input::raw_input_wnd_proc);
  // The replaced procedure is kept, as a subclass needs it to hand messages on to the window.
  EXPECT_EQ(input::PREV_MAIN_WNDPROC.load(), original);
  const auto registrations = os_desktop().raw_input_registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].usUsagePage, os::HID_USAGE_PAGE_GENERIC);
  EXPECT_EQ(registrations[0].usUsage, os::HID_USAGE_GENERIC_MOUSE);
  // RIDEV_INPUTSINK delivers reports while another program is in front, and Windows requires a
  // target window for it.
  EXPECT_EQ(registrations[0].dwFlags, os::RIDEV_INPUTSINK);
  EXPECT_EQ(registrations[0].hwndTarget, main_hwnd_);
  EXPECT_EQ(os_desktop().hooks(os::WH_KEYBOARD_LL).size(), 1u);
  EXPECT_EQ(os_desktop().hooks(os::WH_MOUSE_LL).size(), 1u);
}

// Each attempt stops at its first failure and keeps what it has already installed. The steps
// therefore build on each other and their order matters: every row begins with the piece that
// failed in the row before.
TEST_F(Install, FailuresNameTheCallAndTheNextCallRetriesWhatIsMissing) {
  launch();
  // The line break at the end of the system text must be gone from the error, as the second row
  // expects.
  os_desktop().set_system_message(1428, u"Cannot set nonlocal hook without a module handle.\r\n");
  struct Step {
    OsFn fn;
    std::uint32_t code;
    std::optional<std::intptr_t> selector;
    std::string error;
    Calls calls;  // what this attempt tried
  };
  // The second row, for example, retries the keyboard hook, gets it, and fails on the mouse hook;
  // the third no longer touches the keyboard. Code 9999 has no system text, so its row expects the
  // substitute message.
  const Step steps[] = {
      {OsFn::SetWindowsHookEx, 5, os::WH_KEYBOARD_LL,
       R"t(SetWindowsHookExW(WH_KEYBOARD_LL) failed: Os { code: 5, kind: PermissionDenied, message: "Access is denied." })t",
       {kKeyboardCall}},
      {OsFn::SetWindowsHookEx, 1428, os::WH_MOUSE_LL,
       R"t(SetWindowsHookExW(WH_MOUSE_LL) failed: Os { code: 1428, kind: Uncategorized, message: "Cannot set nonlocal hook without a module handle." })t",
       {kKeyboardCall, kMouseCall}},
      {OsFn::SetWindowLongPtr, 1400, os::GWLP_WNDPROC,
       R"t(SetWindowLongPtrW(GWLP_WNDPROC) failed: Os { code: 1400, kind: Uncategorized, message: "Invalid window handle." })t",
       {kMouseCall, "SetWindowLongPtrW"}},
      {OsFn::RegisterRawInputDevices, 9999, std::nullopt,
       R"t(RegisterRawInputDevices failed: Os { code: 9999, kind: Uncategorized, message: "OS Error 9999 (FormatMessageW() returned error 317)" })t",
       {"SetWindowLongPtrW", "RegisterRawInputDevices"}},
  };
  for (const auto& step : steps) {
    // Clearing in each round limits the list to this attempt's calls.
    os_desktop().clear_calls();
    os_desktop().fail_next(step.fn, step.code, step.selector);
    EXPECT_EQ(bind_ptt("mouse4"), error_json(step.error));
    EXPECT_EQ(install_calls(), step.calls) << step.error;
    // The binding is in force whatever the installation answered.
    EXPECT_EQ(input::PTT_MOUSE_MODE.load(), input::kPttMouseBack);
    EXPECT_EQ(input::PTT_HOOK_MAIN_HWND.load(), main_hwnd_);
  }
  EXPECT_FALSE(input::RAW_INPUT_REGISTERED.load());
  EXPECT_TRUE(os_desktop().raw_input_registrations().empty());

  os_desktop().clear_calls();
  EXPECT_EQ(bind_ptt("mouse4"), "null");
  // Both hooks and the subclass survived the failed attempts, so the registration alone is left to
  // do.
  EXPECT_EQ(install_calls(), Calls{"RegisterRawInputDevices"});
  EXPECT_TRUE(input::RAW_INPUT_REGISTERED.load());
  EXPECT_EQ(os_desktop().hooks(os::WH_KEYBOARD_LL).size(), 1u);
  EXPECT_EQ(os_desktop().hooks(os::WH_MOUSE_LL).size(), 1u);
}

TEST_F(Install, ToggleBindingNeedsOnlyTheKeyboardHook) {
  launch();
  os_desktop().fail_next(OsFn::SetWindowsHookEx, 5, os::WH_KEYBOARD_LL);
  EXPECT_EQ(bind_toggles("f5", "f6", "f7"),
            error_json(R"t(SetWindowsHookExW(WH_KEYBOARD_LL) failed: Os { code: 5, kind: PermissionDenied, message: "Access is denied." })t"));
  // The keys are stored even though the hook could not be installed, so a retry has only the hook
  // to add.
  EXPECT_EQ(input::RADIO_TOGGLE_VK.load(), os::VK_F6);
  EXPECT_EQ(input::KEYBOARD_HOOK.load(), 0u);

  os_desktop().clear_calls();
  EXPECT_EQ(bind_toggles("f5", "f6", "f7"), "null");
  EXPECT_EQ(install_calls(), Calls{kKeyboardCall});
  EXPECT_NE(input::KEYBOARD_HOOK.load(), 0u);
  EXPECT_EQ(input::PTT_HOOK_MAIN_HWND.load(), main_hwnd_);
  // Toggle keys do not bring in the mouse hook, unlike a push-to-talk key.
  EXPECT_TRUE(os_desktop().hooks(os::WH_MOUSE_LL).empty());
}

TEST_F(Install, WithoutAMainWindowAndWithANewOne) {
  launch();
  // A mouse button puts all four pieces in place while the first main window exists; the rest of
  // the test depends on that.
  ASSERT_EQ(bind_ptt("mouse5"), "null");
  const os::HWND first_main = main_hwnd_;
  on_main([] {
    if (auto w = fw::get_webview_window(app(), "main")) (void)fw::send_window_message(*w, fw::destroy_window());
  });
  // The window must be gone before the next bindings, or they would still find it.
  ASSERT_TRUE(desk().wait_until([] { return !fw::get_webview_window(app(), "main"); }));

  input::InstallAnswer ptt, toggles;
  os_desktop().clear_calls();
  on_main([&] {
    ptt = input::sync_radio_ptt_key(app(), "f5");
    toggles = input::sync_overlay_toggle_keys(app(), "f6", "", "");
  });
  // Push-to-talk needs the main window and fails before any installation call, but the new key has
  // already replaced the mouse button. The toggle binding succeeds without the window, as the
  // keyboard hook is in place.
  EXPECT_EQ(ptt, std::unexpected(std::string("no webview window 'main'")));
  EXPECT_TRUE(install_calls().empty());
  EXPECT_EQ(input::PTT_VK.load(), os::VK_F5);
  EXPECT_EQ(input::PTT_MOUSE_MODE.load(), input::kPttMouseNone);
  EXPECT_TRUE(toggles.has_value());
  // The failed lookup leaves the old handle stored instead of clearing it.
  EXPECT_EQ(input::PTT_HOOK_MAIN_HWND.load(), first_main);

  // A new main window: its handle is stored, but the subclass and the
  // registration stay with the first one.
  open_window("main");
  const os::HWND second_main = desk().window_state("main")->handle;
  // The two handles must differ, or the checks below could not tell the windows apart.
  ASSERT_NE(second_main, first_main);
  on_main([&] { ptt = input::sync_radio_ptt_key(app(), "mouse5"); });
  EXPECT_TRUE(ptt.has_value());
  EXPECT_EQ(input::PTT_HOOK_MAIN_HWND.load(), second_main);
  // The calls were last cleared before the window was replaced, so this covers both f5 and mouse5:
  // a new main window does not start the installation over.
  EXPECT_TRUE(install_calls().empty());
  EXPECT_NE(os_desktop().window_state(second_main).proc, &input::raw_input_wnd_proc);
  ASSERT_EQ(os_desktop().raw_input_registrations().size(), 1u);
  EXPECT_EQ(os_desktop().raw_input_registrations()[0].hwndTarget, first_main);
}

TEST_F(Install, AfterTheEventLoopEndsTheBindingIsStoredAndTheCallFails) {
  launch();
  desk().stop_loop(0);
  // Waits until the main thread no longer takes work, so that the bindings below cannot slip in
  // before the loop has ended.
  ASSERT_TRUE(desk().wait_until([] { return !desk().call_on_main([] {}, 50ms); }));
  const auto gone = std::unexpected(std::string("run_on_main_thread: runtime error: failed to send message to the webview"));
  input::InstallAnswer ptt, toggles;
  std::thread caller([&] {
    ptt = input::sync_radio_ptt_key(app(), "f8");
    toggles = input::sync_overlay_toggle_keys(app(), "f5", "f6", "f7");
  });
  // The thread writes both answers by reference, so they may be read only after the join.
  caller.join();
  EXPECT_EQ(ptt, gone);
  EXPECT_EQ(toggles, gone);
  // F8 is 0x77. The keys are stored before the installation is handed to the main thread, so they
  // hold although that step failed and no hook exists.
  EXPECT_EQ(input::PTT_VK.load(), 0x77u);
  EXPECT_EQ(input::PHONE_TOGGLE_VK.load(), os::VK_F7);
  EXPECT_EQ(input::KEYBOARD_HOOK.load(), 0u);
}

}  // namespace
}  // namespace tessaryn::inputtest
