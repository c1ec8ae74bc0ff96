// What the shell keeps on windows, as Windows keeps it with the window: the
// window procedure (GWLP_WNDPROC, through which a subclassed window gets its
// raw input) and the extended style (GWL_EXSTYLE, which layered opacity
// needs). Each window here is followed until it is destroyed, and then its
// values go, so that a later window given the same id starts with none.
// Under the desktop's lock (os_desktop.h).
#pragma once

#include <map>

#include "platform/os.h"

#include <X11/Xlib.h>

namespace tessaryn::os::linux_facade {

class Desktop;

// The procedure of a window that was given none: it handles nothing.
LRESULT default_window_proc(HWND, std::uint32_t, WPARAM, LPARAM);

struct WindowValues {
  WNDPROC proc = default_window_proc;
  LONG_PTR ex_style = 0;
};

class WindowValueTable {
 public:
  explicit WindowValueTable(Desktop& desktop) : desktop_(desktop) {}

  // The values of a live window (`hwnd` checked by a round trip before, so
  // that news of an earlier window of that id has arrived); null when none.
  WindowValues* find(HWND hwnd);
  // The same, made (and followed) when there are none yet.
  WindowValues& values_for(HWND hwnd);
  // The window procedure kept for `hwnd`, without taking events first.
  WNDPROC proc_of(HWND hwnd) const;

  bool keeps(Window w) const { return windows_.contains(static_cast<HWND>(w)); }
  // The window has been destroyed: its values go.
  void forget(Window w) { windows_.erase(static_cast<HWND>(w)); }

 private:
  Desktop& desktop_;
  // Read with find, never with [].
  std::map<HWND, WindowValues> windows_;
};

}  // namespace tessaryn::os::linux_facade
