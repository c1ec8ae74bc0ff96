// The values kept with windows (window_values.h), and the facade calls that
// read and change them: get_window_long_ptr, set_window_long_ptr,
// call_window_proc, and set_layered_window_attributes, whose opacity is
// _NET_WM_WINDOW_OPACITY, seen once a compositor runs.
#include <utility>

#include "platform/linux/os_desktop.h"

#include <X11/Xatom.h>

namespace tessaryn::os {
namespace linux_facade {

// Each get or set call holds the desktop's lock, checks the index first and then the window, and
// only then touches the table. Entries are created on the first set, not on a read, so a window
// without one reads as the defaults. The opacity call depends on that order: the layered style
// must have been stored by an earlier set.
LRESULT default_window_proc(HWND, std::uint32_t, WPARAM, LPARAM) { return 0; }

WindowValues* WindowValueTable::find(HWND hwnd) {
  // Must come before the lookup: pending news of a destroyed window can remove its entry, which a
  // new window with the same id would otherwise inherit.
  desktop_.take_plain_events();
  auto it = windows_.find(hwnd);
  return it == windows_.end() ? nullptr : &it->second;
}

WindowValues& WindowValueTable::values_for(HWND hwnd) {
  if (WindowValues* values = find(hwnd)) return *values;
  // find returned null, so [] inserts a default entry here; selecting events next lets the
  // window's destruction be noticed.
  WindowValues& values = windows_[hwnd];
  desktop_.select_events(static_cast<Window>(hwnd));
  return values;
}

WNDPROC WindowValueTable::proc_of(HWND hwnd) const {
  auto it = windows_.find(hwnd);
  return it == windows_.end() ? default_window_proc : it->second.proc;
}

}  // namespace linux_facade

using linux_facade::Desktop;
using linux_facade::WindowValues;
using linux_facade::fail_with;

LONG_PTR get_window_long_ptr(HWND hwnd, int index) {
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  if (index != GWLP_WNDPROC && index != GWL_EXSTYLE) return fail_with<LONG_PTR>(ERROR_INVALID_INDEX, 0);
  if (!desktop.window_exists(hwnd)) return fail_with<LONG_PTR>(ERROR_INVALID_WINDOW_HANDLE, 0);
  const WindowValues* kept = desktop.values.find(hwnd);
  // Copies the entry or takes defaults, so reading never adds a window to the table.
  const WindowValues values = kept ? *kept : WindowValues{};
  return index == GWLP_WNDPROC ? wndproc_to_long_ptr(values.proc) : values.ex_style;
}

LONG_PTR set_window_long_ptr(HWND hwnd, int index, LONG_PTR value) {
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  if (index != GWLP_WNDPROC && index != GWL_EXSTYLE) return fail_with<LONG_PTR>(ERROR_INVALID_INDEX, 0);
  if (!desktop.window_exists(hwnd)) return fail_with<LONG_PTR>(ERROR_INVALID_WINDOW_HANDLE, 0);
  WindowValues& values = desktop.values.values_for(hwnd);
  if (index == GWLP_WNDPROC) {
    // For a window given no procedure this is the default's address, not 0, so a caller can still
    // chain to it with call_window_proc.
    LONG_PTR previous = wndproc_to_long_ptr(values.proc);
    // A value of 0 restores the default, which keeps the stored procedure from being null.
    values.proc = value ? long_ptr_to_wndproc(value) : linux_facade::default_window_proc;
    return previous;
  }
  return std::exchange(values.ex_style, value);
}

LRESULT call_window_proc(WNDPROC proc, HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam) {
  return proc ? proc(hwnd, message, wparam, lparam) : 0;
}

bool set_layered_window_attributes(HWND hwnd, std::uint32_t, std::uint8_t alpha, std::uint32_t flags) {
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  if (!desktop.window_exists(hwnd)) return fail_with(ERROR_INVALID_WINDOW_HANDLE, false);
  const WindowValues* values = desktop.values.find(hwnd);
  // A window with no entry has no layered style either, so both cases fail alike.
  if (!values || (values->ex_style & WS_EX_LAYERED) == 0) return fail_with(ERROR_INVALID_PARAMETER, false);
  // Without LWA_ALPHA nothing changes and the call still succeeds; the colour key is ignored.
  if ((flags & LWA_ALPHA) != 0) {
    Display* d = desktop.display();
    // The compositor's opacity: 0xFFFFFFFF is opaque.
    unsigned long opacity = static_cast<unsigned long>(alpha) * 0x01010101ul;
    // The multiplication repeats the alpha byte four times: 0x80 gives 0x80808080 and 0xFF gives
    // 0xFFFFFFFF. Xlib reads format 32 data as longs, hence the unsigned long.
    XChangeProperty(d, static_cast<Window>(hwnd), desktop.atom("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&opacity), 1);
    XSync(d, False);  // a window gone meanwhile answers here, not in the input loop
  }
  return true;
}

}  // namespace tessaryn::os
