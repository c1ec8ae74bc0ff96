// The foreground window, its title and its ancestors (foreground.h), and the
// facade calls that ask for them: get_foreground_window, get_window_text and
// is_child.
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "platform/linux/os_desktop.h"

#include <X11/Xatom.h>

namespace tessaryn::os {
namespace linux_facade {

HWND Foreground::current() {
  if (!follow()) return 0;
  desktop_.take_plain_events();
  return front();
}

std::optional<std::optional<std::string>> Foreground::title_of(HWND hwnd) {
  if (!follow()) return std::nullopt;
  desktop_.take_plain_events();
  if (hwnd == 0 || static_cast<Window>(hwnd) != titled_) return std::nullopt;
  return titled_gone_ ? std::optional<std::string>() : std::optional<std::string>(title_);
}

std::optional<bool> Foreground::holds(HWND parent, HWND child) {
  if (!follow()) return std::nullopt;
  desktop_.take_plain_events();
  if (child == 0 || static_cast<Window>(child) != titled_) return std::nullopt;
  if (titled_gone_) return false;
  return std::ranges::find(titled_ancestors_, static_cast<Window>(parent)) != titled_ancestors_.end();
}

std::string Foreground::read_title(Window w) {
  auto title = desktop_.text_property(w, "_NET_WM_NAME", desktop_.atom("UTF8_STRING"));
  if (!title) title = desktop_.text_property(w, "WM_NAME", XA_STRING);
  return title.value_or("");
}

long Foreground::mask_for(Window w) const {
  return (top_levels_.contains(w) ? kTopLevelMask : 0) | (w == titled_ ? kTitledMask : 0);
}

// Starts following the foreground (once): the events are asked for first,
// then the state is read, so that no change falls between.
bool Foreground::follow() {
  Display* d = desktop_.display();
  if (!d) return false;
  if (following_) return true;
  following_ = true;
  const Window root = DefaultRootWindow(d);
  net_active_window_ = desktop_.atom("_NET_ACTIVE_WINDOW");
  net_wm_name_ = desktop_.atom("_NET_WM_NAME");
  XSelectInput(d, root, PropertyChangeMask | SubstructureNotifyMask);
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &root_return, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) top_levels_.insert(children[i]);
    if (children) XFree(children);
  }
  for (Window w : top_levels_) desktop_.select_events(w);
  read_active_window();
  read_input_focus();
  retitle();
  return true;
}

void Foreground::read_active_window() {
  active_ = desktop_.window_property(DefaultRootWindow(desktop_.display()), "_NET_ACTIVE_WINDOW");
}

// The top-level window holding the input focus, asked of the server.
void Foreground::read_input_focus() {
  Display* d = desktop_.display();
  const Window root = DefaultRootWindow(d);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == root) {
    set_focus_top(0);
    return;
  }
  while (auto parent = desktop_.parent_of(focus)) focus = *parent;
  set_focus_top(focus);
}

// An unmanaged window (an overlay of ours) that holds the input focus is
// in front although the window manager, which does not know it, names
// another one active. A window manager may make its own frames
// override-redirect too (i3 does): a frame holds the client it manages, and
// the focus inside it is that client's, whom the window manager names.
void Foreground::set_focus_top(Window w) {
  if (w == focus_top_) return;
  focus_top_ = w;
  XWindowAttributes attributes{};
  focus_top_unmanaged_ = w != 0 && XGetWindowAttributes(desktop_.display(), w, &attributes) &&
                         attributes.override_redirect && !holds_managed_client(w);
}

// Whether `w` or a window inside it carries WM_STATE, which a window manager
// puts on each client it manages (and never on an override-redirect window
// that it leaves alone). Looked for a few levels down, among a bounded
// number of windows.
bool Foreground::holds_managed_client(Window w) {
  Display* d = desktop_.display();
  const Atom wm_state = desktop_.atom("WM_STATE");
  std::vector<Window> level{w};
  std::size_t looked_at = 0;
  for (std::size_t depth = 0; depth < kMaxClientDepth && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window at : level) {
      if (++looked_at > kMaxClientSearch) return false;
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      const bool read = XGetWindowProperty(d, at, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &items,
                                           &after, &data) == Success;
      if (data) XFree(data);
      if (read && type != None) return true;
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d, at, &root, &parent, &children, &n)) continue;
      next.insert(next.end(), children, children + n);
      if (children) XFree(children);
    }
    level = std::move(next);
  }
  return false;
}

Window Foreground::front() const {
  if (focus_top_ != 0 && focus_top_unmanaged_) return focus_top_;
  return active_ ? *active_ : focus_top_;
}

// Follows the title of the foreground window, if it changed.
void Foreground::retitle() {
  Display* d = desktop_.display();
  const Window front = this->front();
  if (front == titled_) return;
  const Window left = std::exchange(titled_, front);
  const bool left_gone = std::exchange(titled_gone_, false);
  title_.clear();
  // The window left may be going: a focus change can be the first news of
  // its end. Each request on it is followed by a round trip, which its
  // error answers.
  if (left != 0 && !left_gone) desktop_.select_events(left);
  if (front == 0) {
    XSync(d, False);
    return;
  }
  desktop_.select_events(front);
  titled_gone_ = !desktop_.window_exists(front);
  if (!titled_gone_) title_ = read_title(front);
  read_titled_ancestors();
}

// The windows between the foreground window and the root (a window
// manager's frame), read when it becomes the foreground or is moved into
// another window.
void Foreground::read_titled_ancestors() {
  titled_ancestors_.clear();
  if (titled_gone_) return;
  for (auto at = desktop_.parent_of(titled_); at && titled_ancestors_.size() < kMaxAncestors;
       at = desktop_.parent_of(*at))
    titled_ancestors_.push_back(*at);
}

void Foreground::add_top_level(Window w) {
  if (!top_levels_.insert(w).second) return;
  desktop_.select_events(w);
  // It may have had the focus before it was followed.
  read_input_focus();
}

void Foreground::drop_top_level(Window w) {
  if (top_levels_.erase(w) == 0) return;
  if (w == focus_top_) read_input_focus();
}

void Foreground::take(const XEvent& ev) {
  if (!following_) return;
  Display* d = desktop_.display();
  const Window root = DefaultRootWindow(d);
  switch (ev.type) {
    case PropertyNotify:
      if (ev.xproperty.window == root && ev.xproperty.atom == net_active_window_) {
        read_active_window();
      } else if (ev.xproperty.window == titled_ && titled_ != 0 && !titled_gone_ &&
                 (ev.xproperty.atom == net_wm_name_ || ev.xproperty.atom == XA_WM_NAME)) {
        title_ = read_title(titled_);
      }
      break;
    case FocusIn:
    case FocusOut: {
      const XFocusChangeEvent& f = ev.xfocus;
      // A grab moves no focus; pointer-root focus names no window.
      if (f.mode == NotifyGrab || f.mode == NotifyUngrab || f.detail == NotifyPointer) break;
      if (!top_levels_.contains(f.window)) break;
      if (ev.type == FocusIn) set_focus_top(f.window);
      else if (f.window == focus_top_ && f.detail != NotifyInferior) set_focus_top(0);
      break;
    }
    case CreateNotify:
      if (ev.xcreatewindow.parent == root) add_top_level(ev.xcreatewindow.window);
      break;
    case ReparentNotify:
      if (ev.xreparent.parent == root) add_top_level(ev.xreparent.window);
      else drop_top_level(ev.xreparent.window);
      if (ev.xreparent.window == titled_) read_titled_ancestors();
      break;
    case DestroyNotify:
      if (ev.xdestroywindow.window == titled_) titled_gone_ = true;
      drop_top_level(ev.xdestroywindow.window);
      break;
    default:
      break;
  }
  retitle();
}

}  // namespace linux_facade

using linux_facade::Desktop;
using linux_facade::fail_with;

HWND get_foreground_window() {
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  return desktop.foreground.current();
}

int get_window_text(HWND hwnd, char16_t* buffer, int max_count) {
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  // The foreground window's title is kept; any other window's is asked for.
  auto kept = desktop.foreground.title_of(hwnd);
  if (kept ? !*kept : !desktop.window_exists(hwnd)) return fail_with(ERROR_INVALID_WINDOW_HANDLE, 0);
  if (buffer == nullptr || max_count <= 0) return 0;
  const std::string title = kept ? **kept : desktop.foreground.read_title(static_cast<Window>(hwnd));
  std::u16string units = to_wide(title);
  const std::size_t n = std::min(units.size(), static_cast<std::size_t>(max_count - 1));
  std::copy_n(units.data(), n, buffer);
  buffer[n] = u'\0';
  return static_cast<int>(n);
}

bool is_child(HWND parent, HWND child) {
  if (parent == 0 || child == 0) return false;
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  if (auto known = desktop.foreground.holds(parent, child)) return *known;
  if (!desktop.window_exists(child)) return false;
  std::set<Window> seen;
  for (auto at = desktop.parent_of(static_cast<Window>(child)); at && seen.insert(*at).second;
       at = desktop.parent_of(*at)) {
    if (*at == static_cast<Window>(parent)) return true;
  }
  return false;
}

}  // namespace tessaryn::os
