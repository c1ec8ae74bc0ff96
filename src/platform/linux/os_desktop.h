// The linux facade's shared state: its own X connection (never GTK's), the
// one lock that serialises every use of it, so that the calls documented as
// any-thread stay so, and the routing of the connection's events to the parts
// that follow them: the input hooks (input_hooks.h), the foreground
// (foreground.h) and the values kept with windows (window_values.h). Also what
// a failing facade call leaves as the calling thread's last error.
//
// Include it after every other header: X11's headers define macros that other
// headers' names would collide with.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/linux/foreground.h"
#include "platform/linux/input_hooks.h"
#include "platform/linux/window_values.h"

#include <X11/Xlib.h>

namespace tessaryn::os::linux_facade {

// Sets the calling thread's last error and gives back `value`, the call's
// failure value.
template <class T>
T fail_with(std::uint32_t code, T value) {
  set_last_error(code);
  return value;
}

class Desktop {
 public:
  static Desktop& get();

  std::mutex mu;

  // The lock for one facade call. A call may read events off the connection
  // into Xlib's queue while the main loop sleeps on the socket; the loop is
  // woken to look at them.
  class Locked {
   public:
    explicit Locked(Desktop& desktop) : desktop_(desktop), lock_(desktop.mu) {}
    ~Locked();

   private:
    Desktop& desktop_;
    std::lock_guard<std::mutex> lock_;
  };
  Locked lock() { return Locked(*this); }

  // The facade's X connection, opened on first use; null without a display.
  Display* display();
  // Whether `hwnd` names a window that is there now (a round trip).
  bool window_exists(HWND hwnd);
  Atom atom(const char* name) { return XInternAtom(display(), name, False); }

  // A window property of `type`: its items (bytes, or C longs for format 32).
  struct Property {
    int format = 0;
    unsigned long count = 0;
    std::vector<unsigned char> bytes;
  };
  std::optional<Property> property(Window w, const char* name, Atom type, long max_items);
  std::optional<std::string> text_property(Window w, const char* name, Atom type);
  std::optional<Window> window_property(Window w, const char* name);
  std::optional<Window> parent_of(Window w);

  // Whether events wait in Xlib's queue already (takes the lock).
  bool queued();
  // Takes the plain events that have reached the connection, without waiting
  // for more; input events stay queued for the main loop.
  void take_plain_events();
  // One event of the connection that is not input: a kept window's end, and
  // what the foreground needs (the rest is dropped).
  void plain_event(const XEvent& ev);
  // Asks for the events every part wants from `w`: the connection has one
  // event mask a window, so each change selects the union again.
  void select_events(Window w);

  InputHooks input{*this};
  Foreground foreground{*this};
  WindowValueTable values{*this};

 private:
  Desktop() = default;

  static Bool is_plain_event(Display*, XEvent* ev, XPointer self);

  Display* display_ = nullptr;
  bool tried_ = false;
};

}  // namespace tessaryn::os::linux_facade
