/*
 * Changes what an X session tells its clients, from a connection separate from the program under
 * test. Each method gives up at once when that connection failed to open. The setters send their
 * requests and then call XSync, so the server has handled them by the time the method returns. Of
 * the setters, set_primary_monitor alone reads its result back; for the others true means the
 * requests were sent. size_hints changes nothing and reads a window's property.
 */
#include "e2e/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace tessaryn::e2e {
namespace {

::Display* dpy(void* handle) { return static_cast<::Display*>(handle); }

}  // namespace

X11Desktop::X11Desktop() : handle_(XOpenDisplay(nullptr)) {}
X11Desktop::~X11Desktop() {
  if (handle_) XCloseDisplay(dpy(handle_));
}

bool X11Desktop::set_primary_monitor(int x, int y, int width, int height) {
  if (!handle_) return false;
  ::Display* d = dpy(handle_);
  int major = 0, minor = 0;
  // Monitor objects came with RandR 1.5: 1.4 is turned down, 1.5 and 2.0 pass.
  if (!XRRQueryVersion(d, &major, &minor) || major < 1 || (major == 1 && minor < 5)) return false;
  Window root = DefaultRootWindow(d);
  XRRScreenResources* resources = XRRGetScreenResources(d, root);
  if (!resources) return false;
  bool done = false;
  if (resources->noutput > 0) {
    RROutput output = resources->outputs[0];
    XRRMonitorInfo monitor{};
    monitor.name = XInternAtom(d, "TESSARYN-PRIMARY", False);
    monitor.primary = True;
    monitor.x = x;
    monitor.y = y;
    monitor.width = width;
    monitor.height = height;
    monitor.mwidth = width / 4;  // 101.6 dpi, about what a real monitor reports
    monitor.mheight = height / 4;
    monitor.noutput = 1;
    // Points at a local, so output must outlive the XRRSetMonitor call.
    monitor.outputs = &output;
    XRRSetMonitor(d, root, &monitor);
    XSync(d, False);
    int count = 0;
    // XRRSetMonitor returns no status, so success is judged by listing the active monitors and
    // finding a primary one with the exact rectangle asked for.
    XRRMonitorInfo* now = XRRGetMonitors(d, root, True, &count);
    for (int i = 0; now && i < count; ++i) {
      if (now[i].primary && now[i].x == x && now[i].y == y && now[i].width == width && now[i].height == height)
        done = true;
    }
    if (now) XRRFreeMonitors(now);
  }
  XRRFreeScreenResources(resources);
  return done;
}

bool X11Desktop::set_resources(const std::string& text) {
  if (!handle_) return false;
  ::Display* d = dpy(handle_);
  XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  XSync(d, False);
  return true;
}

bool X11Desktop::set_active_window(unsigned long window) {
  if (!handle_) return false;
  ::Display* d = dpy(handle_);
  Window active = window;
  // For format 32 Xlib reads an array of longs, not of 32-bit integers; Window is an unsigned
  // long, so the address of active fits.
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&active), 1);
  XSync(d, False);
  return true;
}

bool X11Desktop::focus(unsigned long window) {
  if (!handle_) return false;
  ::Display* d = dpy(handle_);
  // Raising changes the stacking order and leaves the focus alone, so both requests are needed.
  XRaiseWindow(d, window);
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);
  return true;
}

std::optional<SizeHints> X11Desktop::size_hints(unsigned long window) {
  if (!handle_) return std::nullopt;
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(dpy(handle_), window, &hints, &supplied)) return std::nullopt;
  SizeHints out;
  // The flags tell which limits the window supplied. The numbers are copied either way, so read
  // min_* after checking has_min and max_* after has_max.
  out.has_min = (hints.flags & PMinSize) != 0;
  out.has_max = (hints.flags & PMaxSize) != 0;
  out.min_width = hints.min_width;
  out.min_height = hints.min_height;
  out.max_width = hints.max_width;
  out.max_height = hints.max_height;
  return out;
}

}  // namespace tessaryn::e2e
