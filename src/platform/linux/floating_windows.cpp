#include "platform/linux/floating_windows.h"

#include <algorithm>
#include <set>

#include "framework/backend.h"

// Last: X11's headers define macros (None, Status ...).
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace tessaryn::linux_backend {
namespace {

// Raises allowed in one second before the window manager is left alone
// until the next.
constexpr int kMaxRaisesPerSecond = 20;
// The longest chain of parents walked from a focused window to the root.
constexpr int kMaxDepth = 64;

Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

Window xid_of(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_window_get_xid(gdk) : 0;
}

// Requests on windows of other clients fail quietly when those are gone.
class ErrorTrap {
 public:
  ErrorTrap() { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
  ~ErrorTrap() { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
};

// The child of the root that holds `window`; 0 when it is gone or is the root.
Window top_level_of(Display* d, Window window) {
  const Window root = DefaultRootWindow(d);
  for (int depth = 0; depth < kMaxDepth && window != 0 && window != root; ++depth) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, window, &root_return, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == root) return window;
    window = parent;
  }
  return 0;
}

bool viewable(Display* d, Window window) {
  XWindowAttributes attributes{};
  return window != 0 && XGetWindowAttributes(d, window, &attributes) && attributes.map_state == IsViewable;
}

// A window the window manager stacks: mapped, drawn and managed (not override-redirect).
bool managed_and_shown(Display* d, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(d, window, &attributes) && attributes.map_state == IsViewable &&
         !attributes.override_redirect && attributes.c_class == InputOutput;
}

// The client window a window manager's frame holds: the one with WM_STATE.
Window client_in(Display* d, Window frame, int depth = 0) {
  const Atom wm_state = XInternAtom(d, "WM_STATE", True);
  if (wm_state == 0) return 0;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, frame, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
      Success) {
    if (data) XFree(data);
    if (type != 0) return frame;
  }
  if (depth >= 4) return 0;
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, frame, &root_return, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = n; i-- > 0 && found == 0;) found = client_in(d, children[i], depth + 1);
  if (children) XFree(children);
  return found;
}

// Asks the window manager to activate `client`, as a user's click would.
void request_activation(Display* d, Window client) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = client;
  event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // on the user's behalf
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

void look_at(const XEvent* event, FloatingWindows* floating) {
  if (event->type == GenericEvent) {
    const XGenericEventCookie& cookie = event->xcookie;
    if (floating->is_button_press(cookie.extension, cookie.evtype)) floating->button_pressed();
    return;
  }
  const Window root = DefaultRootWindow(event->xany.display);
  // A window of the root's was stacked, mapped or moved to another parent.
  const bool stacking = (event->type == ConfigureNotify && event->xconfigure.event == root) ||
                        (event->type == MapNotify && event->xmap.event == root) ||
                        (event->type == ReparentNotify && event->xreparent.event == root) ||
                        (event->type == CirculateNotify && event->xcirculate.event == root);
  if (stacking) floating->stacking_changed();
  // Another window is to be activated (a pager, a taskbar, the window
  // manager's own tools): a window manager that believes it focused already
  // would leave the focus where it is.
  if (event->type == ClientMessage && event->xclient.message_type == floating->net_active_window())
    floating->activation_requested(event->xclient.window);
}

// Every event stays GDK's to handle as well.
GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
  fw::main_boundary([&] { look_at(static_cast<const XEvent*>(native), static_cast<FloatingWindows*>(data)); });
  return GDK_FILTER_CONTINUE;
}

}  // namespace

FloatingWindows::~FloatingWindows() {
  if (restack_source_ != 0) g_source_remove(restack_source_);
  if (watching_) gdk_window_remove_filter(nullptr, on_x_event, this);
}

void FloatingWindows::adopt(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return;
  gdk_window_set_override_redirect(gdk, TRUE);
  // A compositor acknowledges drawn frames only of the windows it manages:
  // waiting for it would hold this window at its first frame.
  gdk_x11_window_set_frame_sync_enabled(gdk, FALSE);
  windows_.push_back(window);
  watch_stacking();
}

void FloatingWindows::forget(GtkWindow* window) {
  auto it = std::ranges::find(windows_, window);
  if (it == windows_.end()) return;
  give_back_focus(window);
  windows_.erase(it);
}

void FloatingWindows::shown(GtkWindow* window) {
  if (std::ranges::find(windows_, window) == windows_.end()) return;
  if (Window xid = xid_of(window)) XRaiseWindow(x_display(), xid);
}

void FloatingWindows::stacking_changed() { schedule_restack(); }

void FloatingWindows::hiding(GtkWindow* window) {
  if (std::ranges::find(windows_, window) != windows_.end()) give_back_focus(window);
}

void FloatingWindows::focus(GtkWindow* window) {
  if (std::ranges::find(windows_, window) == windows_.end()) return;
  const Window target = xid_of(window);
  if (target == 0 || !gtk_widget_get_visible(GTK_WIDGET(window))) return;
  Display* d = x_display();
  ErrorTrap trap;
  Window current = 0;
  int revert = 0;
  XGetInputFocus(d, &current, &revert);
  // The focus comes back to where it was when the last floating window holding it goes.
  const Window from = current == PointerRoot || current == 0 ? 0 : top_level_of(d, current);
  const bool from_ours = std::ranges::any_of(windows_, [&](GtkWindow* w) { return xid_of(w) == from; });
  if (!from_ours) previous_focus_ = from == 0 ? 0 : current;
  XRaiseWindow(d, target);
  XSetInputFocus(d, target, RevertToPointerRoot, CurrentTime);
  holding_ = true;
}

void FloatingWindows::button_pressed() {
  if (!holding_) return;
  Display* d = x_display();
  ErrorTrap trap;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int buttons = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &x, &y, &buttons)) return;
  const bool on_ours = std::ranges::any_of(windows_, [&](GtkWindow* w) { return xid_of(w) == child; });
  if (on_ours || child == 0) return;
  const bool focus_ours = focus_is_ours();
  holding_ = false;
  if (!focus_ours) return;
  // The focus follows the click: straight back where it came from when that
  // is the window clicked, else through the window manager.
  if (previous_focus_ != 0 && top_level_of(d, previous_focus_) == child && viewable(d, previous_focus_)) {
    XSetInputFocus(d, previous_focus_, RevertToPointerRoot, CurrentTime);
  } else if (Window client = client_in(d, child)) {
    XSetInputFocus(d, client, RevertToPointerRoot, CurrentTime);
    request_activation(d, client);
  } else {
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
  }
  previous_focus_ = 0;
}

unsigned long FloatingWindows::focused_top_level() const {
  Display* d = x_display();
  Window current = 0;
  int revert = 0;
  XGetInputFocus(d, &current, &revert);
  return current == 0 || current == PointerRoot ? 0 : top_level_of(d, current);
}

bool FloatingWindows::focus_is_ours() const {
  const Window focused = focused_top_level();
  return focused != 0 && std::ranges::any_of(windows_, [&](GtkWindow* w) { return xid_of(w) == focused; });
}

void FloatingWindows::give_back_focus(GtkWindow* window) {
  Display* d = x_display();
  ErrorTrap trap;
  const Window own = xid_of(window);
  if (own == 0 || focused_top_level() != own) return;
  // Another floating window that is shown keeps the focus among ours only
  // when the user gave it to it: the focus goes back where it came from.
  if (previous_focus_ != 0 && viewable(d, previous_focus_)) {
    XSetInputFocus(d, previous_focus_, RevertToPointerRoot, CurrentTime);
  } else {
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
  }
  previous_focus_ = 0;
  holding_ = false;
}

void FloatingWindows::activation_requested(unsigned long window) {
  if (!holding_ || window == 0) return;
  if (std::ranges::any_of(windows_, [&](GtkWindow* w) { return xid_of(w) == window; })) return;
  Display* d = x_display();
  ErrorTrap trap;
  const bool focus_ours = focus_is_ours();
  holding_ = false;
  previous_focus_ = 0;
  if (focus_ours && viewable(d, window)) XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
}

bool FloatingWindows::is_button_press(int extension, int type) const {
  return extension == xi_opcode_ && type == XI_RawButtonPress;
}

void FloatingWindows::watch_stacking() {
  if (watching_) return;
  watching_ = true;
  Display* d = x_display();
  const Window root = DefaultRootWindow(d);
  XWindowAttributes attributes{};
  XGetWindowAttributes(d, root, &attributes);
  XSelectInput(d, root, attributes.your_event_mask | SubstructureNotifyMask);
  net_active_window_ = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  // Button presses anywhere (raw events reach us during other clients' grabs too).
  // GDK has agreed on the extension's version with the server already.
  int event = 0, error = 0;
  if (XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error)) {
    ErrorTrap trap;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, root, &mask, 1);
  } else {
    xi_opcode_ = -1;
  }
  gdk_window_add_filter(nullptr, on_x_event, this);
}

void FloatingWindows::schedule_restack(unsigned delay_ms) {
  if (restack_source_ != 0 || windows_.empty()) return;
  auto run = [](gpointer self) -> gboolean {
    auto* floating = static_cast<FloatingWindows*>(self);
    floating->restack_source_ = 0;
    fw::main_boundary([&] { floating->restack(); });
    return G_SOURCE_REMOVE;
  };
  restack_source_ = delay_ms == 0 ? g_idle_add_full(G_PRIORITY_HIGH_IDLE, run, this, nullptr)
                                  : g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, run, this, nullptr);
}

// Raises the shown floating windows, keeping their order among themselves,
// when a managed window is stacked above the lowest of them. Unmanaged
// windows of others (menus, tooltips) may stay above.
void FloatingWindows::restack() {
  std::set<Window> ours;
  for (GtkWindow* w : windows_) {
    if (gtk_widget_get_visible(GTK_WIDGET(w))) {
      if (Window xid = xid_of(w)) ours.insert(xid);
    }
  }
  if (ours.empty()) return;
  Display* d = x_display();
  ErrorTrap trap;
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return;
  std::vector<Window> order(children, children + n);  // bottom to top
  if (children) XFree(children);
  bool seen_ours = false, covered = false;
  for (Window w : order) {
    if (ours.contains(w)) {
      seen_ours = true;
    } else if (seen_ours && managed_and_shown(d, w)) {
      covered = true;
      break;
    }
  }
  if (!covered) return;
  const std::int64_t second = g_get_monotonic_time() / G_USEC_PER_SEC;
  if (second != raise_second_) {
    raise_second_ = second;
    raises_ = 0;
  }
  if (++raises_ > kMaxRaisesPerSecond) {
    // Looked at again once the second is over.
    schedule_restack(1000);
    return;
  }
  for (Window w : order) {
    if (ours.contains(w)) XRaiseWindow(d, w);
  }
}

}  // namespace tessaryn::linux_backend
