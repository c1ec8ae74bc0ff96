// The hook module's process-wide state, the three hook procedures, and what
// they hand their input to: push-to-talk edges (post_ptt_state) and overlay
// toggle key messages (on_overlay_toggle_key).
//
// Every static but HOOK_APP_HANDLE is an atomic of its own; stores and swaps
// are sequentially consistent and no lock guards them, so a procedure may see
// one binding value new and another old while a binding is being replaced.
// The procedures run on the main thread, inside the OS's callbacks; the
// binding commands write the bindings from any thread. Only this module and
// tests touch these statics.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "framework/app.h"
#include "platform/os.h"

namespace tessaryn::input {

// PTT_MOUSE_MODE values: the mouse button bound to push-to-talk.
inline constexpr std::uint32_t kPttMouseNone = 0;  // a keyboard key is bound
inline constexpr std::uint32_t kPttMouseMiddle = 1;
inline constexpr std::uint32_t kPttMouseBack = 2;     // XBUTTON1
inline constexpr std::uint32_t kPttMouseForward = 3;  // XBUTTON2

// Which overlay a toggle key toggles (1 MDT device, 2 radio, 3 Lens, 4 phone);
// the keyboard hook sends 1, 2 and 4.
using OverlayToggleValue = std::uint8_t;
inline constexpr OverlayToggleValue kToggleMdtDevice = 1;
inline constexpr OverlayToggleValue kToggleRadio = 2;
inline constexpr OverlayToggleValue kTogglePhone = 4;

// A set-once cell: the first fill stores a clone of its handle, later fills
// leave it alone; concurrent first fills wait for the one that stores. get()
// never waits and answers null until a fill is complete. The stored handle is
// never released, so it outlives every hook callback up to the process's end.
class AppHandleCell {
 public:
  void fill(const fw::AppHandle& app) {
    if (handle_.load(std::memory_order_acquire) != nullptr) return;
    std::lock_guard lock(mu_);
    if (handle_.load(std::memory_order_relaxed) != nullptr) return;
    handle_.store(new fw::AppHandle(fw::clone_app_handle(app)), std::memory_order_release);
  }
  // The stored handle; callers clone it and never keep it.
  const fw::AppHandle* get() const { return handle_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<const fw::AppHandle*> handle_{nullptr};
};

// The hook state.
inline AppHandleCell HOOK_APP_HANDLE;
inline std::atomic<os::HWND> PTT_HOOK_MAIN_HWND{0};   // the "main" window; 0: none stored yet
inline std::atomic<os::HHOOK> KEYBOARD_HOOK{0};       // 0: not installed
inline std::atomic<os::HHOOK> MOUSE_HOOK{0};          // 0: not installed
inline std::atomic<os::WNDPROC> PREV_MAIN_WNDPROC{nullptr};  // null: main window not subclassed
inline std::atomic<bool> RAW_INPUT_REGISTERED{false};  // registered, or registration under way
inline std::atomic<std::uint32_t> PTT_VK{0};           // 0: no keyboard key bound
inline std::atomic<std::uint32_t> PTT_MOUSE_MODE{kPttMouseNone};
inline std::atomic<bool> PTT_PRESSED{false};
inline std::atomic<std::uint32_t> MDT_TOGGLE_VK{0};  // 0: off
inline std::atomic<std::uint32_t> RADIO_TOGGLE_VK{0};
inline std::atomic<std::uint32_t> PHONE_TOGGLE_VK{0};
inline std::atomic<bool> MDT_TOGGLE_PRESSED{false};
inline std::atomic<bool> RADIO_TOGGLE_PRESSED{false};
inline std::atomic<bool> PHONE_TOGGLE_PRESSED{false};

// The hook procedures. None swallows input: every hook event goes on through
// call_next_hook_ex, every window message to the replaced procedure. A fatal
// error inside one aborts the process rather than cross the OS callback.
os::LRESULT keyboard_ll_proc(int code, os::WPARAM wparam, os::LPARAM lparam) noexcept;
os::LRESULT mouse_ll_proc(int code, os::WPARAM wparam, os::LPARAM lparam) noexcept;
os::LRESULT raw_input_wnd_proc(os::HWND hwnd, std::uint32_t message, os::WPARAM wparam,
                               os::LPARAM lparam) noexcept;

// True when the stored main window, or a child of it, is the foreground window.
bool main_window_in_front();

// Delivers one push-to-talk edge (true: pressed) to the pages: the web message
// to the main page and the DOM event to every page, through the main thread.
// Does nothing while HOOK_APP_HANDLE is empty or when there is no "main"
// window; a delivery failure is dropped.
void post_ptt_state(bool pressed);

// One message of a bound toggle key (key_up: the hook reported LLKHF_UP).
// A new press while the game is in front and the main window is not starts
// the overlay toggle task for `toggle`; releases, repeats and presses
// elsewhere start nothing.
void on_overlay_toggle_key(std::atomic<bool>& pressed, OverlayToggleValue toggle, bool key_up);

}  // namespace tessaryn::input
