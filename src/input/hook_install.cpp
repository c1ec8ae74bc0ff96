#include "input/hook_install.h"

#include <string_view>

#include "framework/window.h"
#include "input/hooks.h"
#include "platform/os.h"
#include "site/window_labels.h"

namespace tessaryn::input {
namespace {

// `call` failed: its name and the debug form of the thread's last error,
// which must be read before any other OS call.
std::unexpected<std::string> os_failure(std::string_view call) {
  return std::unexpected(std::string(call) + " failed: " +
                         os::os_error_debug_text(static_cast<std::int32_t>(os::get_last_error())));
}

}  // namespace

InstallAnswer install_keyboard_hook() {
  if (KEYBOARD_HOOK.load() != 0) return {};
  const os::HHOOK hook = os::set_windows_hook_ex(os::WH_KEYBOARD_LL, &keyboard_ll_proc, os::get_module_handle(nullptr), 0);
  if (hook == 0) return os_failure("SetWindowsHookExW(WH_KEYBOARD_LL)");
  KEYBOARD_HOOK.store(hook);
  return {};
}

InstallAnswer install_ptt_hooks(const fw::AppHandle& app) {
  const auto window = fw::get_webview_window(app, site::kMainWindowLabel);
  if (!window) return std::unexpected(std::string("no webview window 'main'"));
  const auto hwnd = fw::window_hwnd(*window);
  if (!hwnd) return std::unexpected(fw::error_text(hwnd.error()));
  PTT_HOOK_MAIN_HWND.store(*hwnd);

  if (auto keyboard = install_keyboard_hook(); !keyboard) return keyboard;

  if (MOUSE_HOOK.load() == 0) {
    const os::HHOOK hook = os::set_windows_hook_ex(os::WH_MOUSE_LL, &mouse_ll_proc, os::get_module_handle(nullptr), 0);
    if (hook == 0) return os_failure("SetWindowsHookExW(WH_MOUSE_LL)");
    MOUSE_HOOK.store(hook);
  }

  if (PTT_MOUSE_MODE.load() == kPttMouseNone) return {};

  // The subclass and the registration stay with the window they were made
  // for, also when a later main window gets another handle.
  if (PREV_MAIN_WNDPROC.load() == nullptr) {
    const os::LONG_PTR previous =
        os::set_window_long_ptr(*hwnd, os::GWLP_WNDPROC, os::wndproc_to_long_ptr(&raw_input_wnd_proc));
    if (previous == 0) return os_failure("SetWindowLongPtrW(GWLP_WNDPROC)");
    PREV_MAIN_WNDPROC.store(os::long_ptr_to_wndproc(previous));
  }

  if (RAW_INPUT_REGISTERED.exchange(true)) return {};
  const os::RAWINPUTDEVICE mouse{os::HID_USAGE_PAGE_GENERIC, os::HID_USAGE_GENERIC_MOUSE, os::RIDEV_INPUTSINK, *hwnd};
  if (!os::register_raw_input_devices(&mouse, 1, sizeof mouse)) {
    RAW_INPUT_REGISTERED.store(false);
    return os_failure("RegisterRawInputDevices");
  }
  return {};
}

}  // namespace tessaryn::input
