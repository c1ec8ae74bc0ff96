// The foreground window and its title, kept from X events: the window
// manager's _NET_ACTIVE_WINDOW on the root while it has one; without a window
// manager, the top-level window holding the input focus, followed through the
// focus events of every top-level window. The title of the foreground window
// is read when it changes. A query then only takes the events that have
// reached the connection (without waiting) and answers from what they left:
// no round trip. All of it under the desktop's lock (os_desktop.h).
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/os.h"

#include <X11/Xlib.h>

namespace tessaryn::os::linux_facade {

class Desktop;

class Foreground {
 public:
  explicit Foreground(Desktop& desktop) : desktop_(desktop) {}

  // The foreground window now; 0 without a display.
  HWND current();
  // The title of `hwnd` when it is the foreground window: none when it is
  // not (ask the server), an empty optional inside when it is gone.
  std::optional<std::optional<std::string>> title_of(HWND hwnd);
  // Whether `parent` holds `child`, answered without asking the server when
  // `child` is the foreground window (whose ancestors are kept with it);
  // none for any other window.
  std::optional<bool> holds(HWND parent, HWND child);
  // The window's title as the server has it now: _NET_WM_NAME, else WM_NAME.
  std::string read_title(Window w);

  // The events followed on `w` for the foreground.
  long mask_for(Window w) const;
  // One plain event of the connection, once the foreground is followed.
  void take(const XEvent& ev);

 private:
  static constexpr long kTopLevelMask = FocusChangeMask;
  static constexpr long kTitledMask = PropertyChangeMask | StructureNotifyMask;
  static constexpr std::size_t kMaxAncestors = 64;
  // How far down, and among how many windows, a managed client is looked for.
  static constexpr std::size_t kMaxClientDepth = 3;
  static constexpr std::size_t kMaxClientSearch = 64;

  bool follow();
  void read_active_window();
  void read_input_focus();
  void set_focus_top(Window w);
  bool holds_managed_client(Window w);
  Window front() const;
  void retitle();
  void read_titled_ancestors();
  void add_top_level(Window w);
  void drop_top_level(Window w);

  Desktop& desktop_;
  bool following_ = false;
  Atom net_active_window_ = None;
  Atom net_wm_name_ = None;
  std::optional<Window> active_;      // _NET_ACTIVE_WINDOW; none while the root has none
  Window focus_top_ = 0;              // the top-level window with the input focus
  bool focus_top_unmanaged_ = false;  // it is override-redirect and holds no managed client
  std::set<Window> top_levels_;       // the root's children, each followed for focus events
  Window titled_ = 0;                 // the foreground window whose title is kept
  bool titled_gone_ = false;          // it has been destroyed
  std::string title_;
  std::vector<Window> titled_ancestors_;  // its parents, nearest first, the root left out
};

}  // namespace tessaryn::os::linux_facade
