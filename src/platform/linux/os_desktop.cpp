// The facade's X connection and the routing of its events (os_desktop.h).
#include <cstring>

#include <glib.h>

#include "platform/linux/os_desktop.h"

#include <X11/Xatom.h>
// The per-connection error hook; the header's min and max macros go.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace tessaryn::os::linux_facade {
namespace {

constexpr HWND kLargestXid = 0x1FFFFFFF;

int swallow_x_error(Display*, xError*, XExtCodes*, int* result) {
  *result = 0;
  return True;  // handled: the request fails quietly
}

}  // namespace

Desktop& Desktop::get() {
  static Desktop* desktop = new Desktop();  // lives for the process: hooks may fire until it ends
  return *desktop;
}

Desktop::Locked::~Locked() {
  if (desktop_.input.listening() && desktop_.display_ && XEventsQueued(desktop_.display_, QueuedAlready) > 0) {
    g_main_context_wakeup(nullptr);
  }
}

Display* Desktop::display() {
  if (!display_ && !tried_) {
    tried_ = true;
    display_ = XOpenDisplay(nullptr);
    // Errors on this connection (a window that has just gone) are the
    // failing call's answer. They are caught by a hook of the connection's
    // own, never by the process-wide handler: that one belongs to the
    // toolkit, which swaps it in and out on its thread, and Xlib's default
    // ends the process. The hook sees every error read while a reply is
    // awaited, so each request here either has a reply or is followed by
    // a round trip.
    if (display_) XESetError(display_, XAddExtension(display_)->extension, swallow_x_error);
  }
  return display_;
}

bool Desktop::window_exists(HWND hwnd) {
  Display* d = display();
  // X ids have 29 bits; a wider value would be cut short on the wire and
  // could name another window.
  if (!d || hwnd == 0 || hwnd > kLargestXid) return false;
  XWindowAttributes attrs;
  return XGetWindowAttributes(d, static_cast<Window>(hwnd), &attrs) != 0;
}

std::optional<Desktop::Property> Desktop::property(Window w, const char* name, Atom type, long max_items) {
  Atom actual = 0;
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display(), w, atom(name), 0, max_items, False, type, &actual, &p.format, &p.count, &after,
                         &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::size_t item = p.format == 32 ? sizeof(long) : static_cast<std::size_t>(p.format / 8);
  p.bytes.assign(data, data + p.count * item);
  XFree(data);
  if (actual == None) return std::nullopt;
  return p;
}

std::optional<std::string> Desktop::text_property(Window w, const char* name, Atom type) {
  auto p = property(w, name, type, 4096);
  if (!p || p->format != 8) return std::nullopt;
  return std::string(p->bytes.begin(), p->bytes.end());
}

std::optional<Window> Desktop::window_property(Window w, const char* name) {
  auto p = property(w, name, XA_WINDOW, 1);
  if (!p || p->format != 32 || p->count != 1) return std::nullopt;
  unsigned long id = 0;
  std::memcpy(&id, p->bytes.data(), sizeof id);
  return static_cast<Window>(id);
}

std::optional<Window> Desktop::parent_of(Window w) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(display(), w, &root, &parent, &children, &n)) return std::nullopt;
  if (children) XFree(children);
  if (parent == 0 || parent == root) return std::nullopt;
  return parent;
}

bool Desktop::queued() {
  std::lock_guard lock(mu);
  return display_ && XEventsQueued(display_, QueuedAlready) > 0;
}

void Desktop::take_plain_events() {
  Display* d = display();
  if (!d) return;
  // One read of what has arrived; the queue is searched only when it holds
  // anything.
  if (XEventsQueued(d, QueuedAfterReading) == 0) return;
  XEvent ev;
  while (XCheckIfEvent(d, &ev, &Desktop::is_plain_event, reinterpret_cast<XPointer>(this))) plain_event(ev);
}

Bool Desktop::is_plain_event(Display*, XEvent* ev, XPointer self) {
  const auto* desktop = reinterpret_cast<const Desktop*>(self);
  return ev->type != GenericEvent && ev->type != MappingNotify && !desktop->input.keyboard_event(ev->type);
}

void Desktop::plain_event(const XEvent& ev) {
  if (ev.type == DestroyNotify) {
    values.forget(ev.xdestroywindow.window);
    input.forget(ev.xdestroywindow.window);
  }
  foreground.take(ev);
}

void Desktop::select_events(Window w) {
  // A window the connection keeps anything for is followed to its end.
  const bool kept = values.keeps(w) || input.targets(w);
  XSelectInput(display(), w, (kept ? StructureNotifyMask : 0) | foreground.mask_for(w));
}

}  // namespace tessaryn::os::linux_facade
