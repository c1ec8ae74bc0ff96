// The X desktop as a user's session shapes it, set up from outside the
// program: the primary monitor elsewhere on the screen, X resources such as
// Xft.dpi. Settings last while the object holds its connection open (Xvfb
// resets itself when its last client leaves).
#pragma once

#include <optional>
#include <string>

namespace tessaryn::e2e {

struct SizeHints {
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  bool has_min = false, has_max = false;
};

class X11Desktop {
 public:
  X11Desktop();  // the display named by $DISPLAY; ok() tells whether it opened
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  bool ok() const { return handle_ != nullptr; }
  // Makes the one RandR monitor of the screen's output the rectangle given,
  // primary (RandR 1.5 monitors, as `xrandr --setmonitor` sets them). False
  // when the server lacks RandR 1.5 or has no output.
  bool set_primary_monitor(int x, int y, int width, int height);
  // Replaces the screen's resource database (RESOURCE_MANAGER), e.g. "Xft.dpi:\t144\n".
  bool set_resources(const std::string& text);
  // Gives the window the keyboard focus, as a window manager does on a click.
  bool focus(unsigned long window);
  // Names the window active on the root (_NET_ACTIVE_WINDOW), as a window
  // manager does; 0 names none.
  bool set_active_window(unsigned long window);
  // The window's WM_NORMAL_HINTS.
  std::optional<SizeHints> size_hints(unsigned long window);

 private:
  void* handle_ = nullptr;
};

}  // namespace tessaryn::e2e
