// Real top-level windows for the headless desktop's records on Windows, and a
// loop wait that runs the main thread's messages: low-level hooks are called
// only while the thread that installed them takes its messages, and raw input
// and window procedures need them too.
#include "platform/headless/native_windows.h"

#include <windows.h>

#include "base/text.h"

namespace tessaryn::headless::native {
namespace {

::HWND win(std::uintptr_t handle) { return reinterpret_cast<::HWND>(handle); }

const wchar_t* window_class() {
  static const wchar_t* name = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TessarynHeadlessWindow";
    RegisterClassExW(&wc);
    return wc.lpszClassName;
  }();
  return name;
}

// Set whenever the desktop's state changes; the loop waits on it beside its messages.
HANDLE wake_event() {
  static HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

void run_messages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

std::uintptr_t create_window(const std::string& title, std::uintptr_t numbered) {
  const std::u16string text = base::utf8_to_utf16(title);
  // A plain popup out of the way of the top-left corner; pages draw nothing here.
  ::HWND hwnd = CreateWindowExW(0, window_class(), reinterpret_cast<const wchar_t*>(text.c_str()), WS_POPUP, 360, 40,
                                200, 150, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  return hwnd ? reinterpret_cast<std::uintptr_t>(hwnd) : numbered;
}

void show_window(std::uintptr_t handle, bool visible) {
  if (IsWindow(win(handle))) ShowWindow(win(handle), visible ? SW_SHOWNOACTIVATE : SW_HIDE);
}

void set_click_through(std::uintptr_t handle, bool on) {
  if (!IsWindow(win(handle))) return;
  // Hit-testing passes a window by only when it is layered and transparent.
  const LONG_PTR style = GetWindowLongPtrW(win(handle), GWL_EXSTYLE);
  const LONG_PTR next = on ? style | WS_EX_LAYERED | WS_EX_TRANSPARENT : style & ~static_cast<LONG_PTR>(WS_EX_TRANSPARENT);
  if (next != style) SetWindowLongPtrW(win(handle), GWL_EXSTYLE, next);
}

void destroy_window(std::uintptr_t handle) {
  if (IsWindow(win(handle))) DestroyWindow(win(handle));
}

void wake_loop() { SetEvent(wake_event()); }

void wait_for_work(std::unique_lock<std::mutex>& lock, std::condition_variable&, const std::function<bool()>& ready) {
  const HANDLE event = wake_event();
  for (;;) {
    lock.unlock();
    run_messages();
    lock.lock();
    if (ready()) return;
    lock.unlock();
    // Work queued since the check has set the event; a message that came in
    // meanwhile ends the wait too.
    MsgWaitForMultipleObjectsEx(1, &event, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    lock.lock();
  }
}

}  // namespace tessaryn::headless::native
