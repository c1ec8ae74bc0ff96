// The facade's names first: Win32's headers define most of them as macros.
#include "wine/win32_desktop.h"

#include <windows.h>

#include <thread>

namespace tessaryn::wintest {
namespace {

::HWND win(os::HWND hwnd) { return reinterpret_cast<::HWND>(hwnd); }

// The static initializer runs once, so the class is registered on the first call and later windows
// reuse the name.
const wchar_t* window_class() {
  static const wchar_t* name = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TessarynTestWindow";
    RegisterClassExW(&wc);
    return wc.lpszClassName;
  }();
  return name;
}

// SendInput returns the number of events inserted, so true means queued, not yet handled by a
// window.
bool send(INPUT input) { return SendInput(1, &input, sizeof input) == 1; }

}  // namespace

// The queue is drained before each test of done, and the deadline is checked last, so even a
// timeout of 0 gives one drain and one test.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // Wakes on new input or after 10 ms, so a condition that no message announces is still polled.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

TestWindow::TestWindow(const std::u16string& title, os::HWND parent) {
  const DWORD style = parent ? WS_CHILD | WS_VISIBLE : WS_OVERLAPPEDWINDOW | WS_VISIBLE;
  hwnd_ = reinterpret_cast<os::HWND>(CreateWindowExW(0, window_class(), reinterpret_cast<const wchar_t*>(title.c_str()),
                                                     style, 40, 40, 300, 200, win(parent), nullptr,
                                                     GetModuleHandleW(nullptr), nullptr));
  // The condition holds at once, so this is a single pass that dispatches what creation queued,
  // without waiting.
  pump_until([] { return true; });
}

TestWindow::~TestWindow() {
  if (hwnd_) DestroyWindow(win(hwnd_));
  pump_until([] { return true; });
}

bool send_key(std::uint32_t vk, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = static_cast<WORD>(vk);
  input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return send(input);
}

// No position or move flag is set, so the button acts where the cursor already is. Any other
// message, such as WM_MOUSEMOVE, injects nothing and returns false.
bool send_mouse(std::uint32_t message, std::uint16_t xbutton) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  switch (message) {
    case WM_LBUTTONDOWN: input.mi.dwFlags = MOUSEEVENTF_LEFTDOWN; break;
    case WM_LBUTTONUP: input.mi.dwFlags = MOUSEEVENTF_LEFTUP; break;
    case WM_RBUTTONDOWN: input.mi.dwFlags = MOUSEEVENTF_RIGHTDOWN; break;
    case WM_RBUTTONUP: input.mi.dwFlags = MOUSEEVENTF_RIGHTUP; break;
    case WM_MBUTTONDOWN: input.mi.dwFlags = MOUSEEVENTF_MIDDLEDOWN; break;
    case WM_MBUTTONUP: input.mi.dwFlags = MOUSEEVENTF_MIDDLEUP; break;
    // Both X buttons share one flag, so mouseData has to say which one is meant.
    case WM_XBUTTONDOWN: input.mi.dwFlags = MOUSEEVENTF_XDOWN; input.mi.mouseData = xbutton; break;
    case WM_XBUTTONUP: input.mi.dwFlags = MOUSEEVENTF_XUP; input.mi.mouseData = xbutton; break;
    default: return false;
  }
  return send(input);
}

bool bring_to_front(os::HWND hwnd) {
  // The process that owns the window in front may pass the foreground on.
  ShowWindow(win(hwnd), SW_SHOW);
  SetForegroundWindow(win(hwnd));
  // Success is judged by what the system reports, polled for up to 3 s while messages keep
  // flowing.
  return pump_until([&] { return reinterpret_cast<os::HWND>(GetForegroundWindow()) == hwnd; }, 3s);
}

Layered layered_state(os::HWND hwnd) {
  Layered state;
  state.ex_style = GetWindowLongPtrW(win(hwnd), GWL_EXSTYLE);
  COLORREF key = 0;
  BYTE alpha = 0;
  DWORD flags = 0;
  // On failure alpha stays empty, which differs from a fully transparent window, where it holds 0.
  if (GetLayeredWindowAttributes(win(hwnd), &key, &alpha, &flags)) {
    state.alpha = alpha;
    state.flags = flags;
  }
  return state;
}

}  // namespace tessaryn::wintest
