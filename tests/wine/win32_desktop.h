// What the tests under Wine do on the desktop the way a user or another
// program would: real top-level windows, keys and mouse buttons through
// SendInput, and what the system reports back about a window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/os.h"

namespace tessaryn::wintest {

using namespace std::chrono_literals;

// Runs this thread's messages (hooks and window procedures included) until
// `done` holds; false at the timeout.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s);

// A visible top-level window of its own class, or a child of `parent`;
// destroyed with the object, on the thread that made it.
class TestWindow {
 public:
  explicit TestWindow(const std::u16string& title, os::HWND parent = 0);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  os::HWND hwnd() const { return hwnd_; }

 private:
  os::HWND hwnd_ = 0;
};

// Input as the system injects it, from the calling thread. A key by its
// virtual-key code; a mouse button by its low-level message (WM_XBUTTON*
// with XBUTTON1 or XBUTTON2).
bool send_key(std::uint32_t vk, bool up);
bool send_mouse(std::uint32_t message, std::uint16_t xbutton = 0);

// Brings a window to the front as the user would; true once the system reports it there.
bool bring_to_front(os::HWND hwnd);

// What the system reports about a layered window.
struct Layered {
  os::LONG_PTR ex_style = 0;
  std::optional<std::uint8_t> alpha;  // none: no layered attributes to read
  std::uint32_t flags = 0;
};
Layered layered_state(os::HWND hwnd);

}  // namespace tessaryn::wintest
