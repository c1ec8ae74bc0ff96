#include "input/hooks.h"

#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "framework/runtime.h"
#include "framework/window.h"
#include "input/game_foreground.h"
#include "input/ptt_notify.h"
#include "overlays/toggles.h"
#include "site/window_labels.h"

namespace tessaryn::input {
namespace {

// The edge rule of all three procedures: a press posts only when push-to-talk
// was not held already (auto-repeats, or the other mouse path's press, post
// nothing); every release posts.
void take_ptt_edge(bool pressed) {
  if (pressed) {
    if (!PTT_PRESSED.exchange(true)) post_ptt_state(true);
  } else {
    PTT_PRESSED.exchange(false);
    post_ptt_state(false);
  }
}

// Presses count only while the main window is not in front; a release is
// taken whichever window is in front, so a key pressed elsewhere and released
// over the main window leaves nothing held.
void take_ptt_input(bool pressed) {
  if (pressed && main_window_in_front()) return;
  take_ptt_edge(pressed);
}

bool is_key_message(os::WPARAM message) {
  return message == os::WM_KEYDOWN || message == os::WM_KEYUP || message == os::WM_SYSKEYDOWN ||
         message == os::WM_SYSKEYUP;
}

struct ToggleRow {
  std::atomic<std::uint32_t>& vk;
  std::atomic<bool>& pressed;
  OverlayToggleValue toggle;
};

// The low-level mouse message as a push-to-talk edge of `mode` (true: press),
// or none when it is not the bound button.
std::optional<bool> mouse_ptt_edge(std::uint32_t mode, os::WPARAM message, os::LPARAM lparam) {
  if (mode == kPttMouseMiddle) {
    if (message == os::WM_MBUTTONDOWN) return true;
    if (message == os::WM_MBUTTONUP) return false;
    return std::nullopt;
  }
  if (mode != kPttMouseBack && mode != kPttMouseForward) return std::nullopt;
  if (message != os::WM_XBUTTONDOWN && message != os::WM_XBUTTONUP) return std::nullopt;
  const auto* info = reinterpret_cast<const os::MSLLHOOKSTRUCT*>(lparam);
  const std::uint16_t button = os::hiword(info->mouseData);
  const std::uint16_t bound = mode == kPttMouseBack ? os::XBUTTON1 : os::XBUTTON2;
  // Some drivers leave the button out; such a message counts for either X button.
  if (button != bound && button != 0) return std::nullopt;
  return message == os::WM_XBUTTONDOWN;
}

struct RawButtonBits {
  std::uint16_t down;
  std::uint16_t up;
};

std::optional<RawButtonBits> raw_bits_of_mode(std::uint32_t mode) {
  switch (mode) {
    case kPttMouseMiddle: return RawButtonBits{os::RI_MOUSE_MIDDLE_BUTTON_DOWN, os::RI_MOUSE_MIDDLE_BUTTON_UP};
    case kPttMouseBack: return RawButtonBits{os::RI_MOUSE_BUTTON_4_DOWN, os::RI_MOUSE_BUTTON_4_UP};
    case kPttMouseForward: return RawButtonBits{os::RI_MOUSE_BUTTON_5_DOWN, os::RI_MOUSE_BUTTON_5_UP};
    default: return std::nullopt;
  }
}

constexpr std::uint32_t kHeaderSize = sizeof(os::RAWINPUTHEADER);
// A report shorter than this cannot hold the mouse's button flags.
constexpr std::size_t kButtonFlagsEnd = sizeof(os::RAWINPUTHEADER) + offsetof(os::RAWMOUSE, usButtonFlags) +
                                        sizeof(std::uint16_t);

void take_raw_input(os::HRAWINPUT input) {
  os::RAWINPUTHEADER header;
  std::uint32_t header_size = kHeaderSize;
  if (os::get_raw_input_data(input, os::RID_HEADER, &header, &header_size, kHeaderSize) == os::RAW_INPUT_ERROR) {
    return;
  }
  if (header.dwType != os::RIM_TYPEMOUSE) return;
  std::uint32_t size = 0;
  if (os::get_raw_input_data(input, os::RID_INPUT, nullptr, &size, kHeaderSize) == os::RAW_INPUT_ERROR ||
      size == 0) {
    return;
  }
  std::vector<std::byte> buffer(size);
  if (os::get_raw_input_data(input, os::RID_INPUT, buffer.data(), &size, kHeaderSize) == os::RAW_INPUT_ERROR) {
    return;
  }
  if (buffer.size() < kButtonFlagsEnd) return;
  std::uint16_t flags = 0;
  std::memcpy(&flags, buffer.data() + kButtonFlagsEnd - sizeof flags, sizeof flags);
  const auto bits = raw_bits_of_mode(PTT_MOUSE_MODE.load());
  if (!bits || (flags & (bits->down | bits->up)) == 0) return;
  take_ptt_input((flags & bits->down) != 0);
}

void broadcast_ptt_state_on_main_thread(const fw::AppHandle& app, bool pressed) {
  if (const auto main = fw::get_webview_window(app, site::kMainWindowLabel)) emit_ptt(*main, pressed);
}

void spawn_overlay_toggle(const fw::AppHandle& app, OverlayToggleValue toggle) {
  overlays::OverlayToggleTaskState state{fw::clone_app_handle(app), static_cast<overlays::OverlayToggle>(toggle)};
  fw::detach_task(fw::spawn_task(
      [state = std::move(state)]() mutable { overlays::global_overlay_toggle_task(std::move(state)); }));
}

}  // namespace

bool main_window_in_front() {
  const os::HWND main = PTT_HOOK_MAIN_HWND.load();
  if (main == 0) return false;
  const os::HWND front = os::get_foreground_window();
  if (front == 0) return false;
  return front == main || os::is_child(main, front);
}

os::LRESULT keyboard_ll_proc(int code, os::WPARAM wparam, os::LPARAM lparam) noexcept {
  const os::HHOOK hook = KEYBOARD_HOOK.load();
  if (code >= 0 && is_key_message(wparam)) {
    const auto* info = reinterpret_cast<const os::KBDLLHOOKSTRUCT*>(lparam);
    const std::uint32_t vk = info->vkCode;
    const bool up = (info->flags & os::LLKHF_UP) != 0;
    const std::uint32_t ptt = PTT_VK.load();
    if (ptt != 0 && ptt == vk) take_ptt_input(!up);
    const ToggleRow rows[] = {
        {MDT_TOGGLE_VK, MDT_TOGGLE_PRESSED, kToggleMdtDevice},
        {RADIO_TOGGLE_VK, RADIO_TOGGLE_PRESSED, kToggleRadio},
        {PHONE_TOGGLE_VK, PHONE_TOGGLE_PRESSED, kTogglePhone},
    };
    for (const ToggleRow& row : rows) {
      const std::uint32_t bound = row.vk.load();
      if (bound != 0 && bound == vk) on_overlay_toggle_key(row.pressed, row.toggle, up);
    }
  }
  return os::call_next_hook_ex(hook, code, wparam, lparam);
}

os::LRESULT mouse_ll_proc(int code, os::WPARAM wparam, os::LPARAM lparam) noexcept {
  const os::HHOOK hook = MOUSE_HOOK.load();
  const std::uint32_t mode = PTT_MOUSE_MODE.load();
  if (code >= 0 && mode != kPttMouseNone) {
    if (const auto edge = mouse_ptt_edge(mode, wparam, lparam)) take_ptt_input(*edge);
  }
  return os::call_next_hook_ex(hook, code, wparam, lparam);
}

os::LRESULT raw_input_wnd_proc(os::HWND hwnd, std::uint32_t message, os::WPARAM wparam,
                               os::LPARAM lparam) noexcept {
  // wParam (RIM_INPUT / RIM_INPUTSINK) is not consulted: input that reaches the
  // window while it is in the background counts the same.
  if (message == os::WM_INPUT) take_raw_input(static_cast<os::HRAWINPUT>(lparam));
  const os::WNDPROC previous = PREV_MAIN_WNDPROC.load();
  if (previous == nullptr) return 0;
  return os::call_window_proc(previous, hwnd, message, wparam, lparam);
}

void post_ptt_state(bool pressed) {
  const fw::AppHandle* stored = HOOK_APP_HANDLE.get();
  if (stored == nullptr) return;
  const fw::AppHandle caller = fw::clone_app_handle(*stored);
  // On the main thread (where the hooks run) this delivers before returning;
  // when the loop is gone the edge is lost.
  (void)fw::run_on_main_thread(caller, [app = fw::clone_app_handle(*stored), pressed] {
    broadcast_ptt_state_on_main_thread(app, pressed);
  });
}

void on_overlay_toggle_key(std::atomic<bool>& pressed, OverlayToggleValue toggle, bool key_up) {
  if (main_window_in_front() || key_up) {
    pressed.exchange(false);
    return;
  }
  // Read the title only for a key going down while the main window is not in front.
  if (!is_roblox_foreground()) return;
  if (pressed.exchange(true)) return;  // auto-repeat, or still held
  const fw::AppHandle* stored = HOOK_APP_HANDLE.get();
  if (stored == nullptr) return;
  const fw::AppHandle caller = fw::clone_app_handle(*stored);
  (void)fw::run_on_main_thread(caller, [app = fw::clone_app_handle(*stored), toggle] {
    spawn_overlay_toggle(app, toggle);
  });
}

}  // namespace tessaryn::input
