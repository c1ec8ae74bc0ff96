/*
 * Observes the desktop from outside the program under test and asks the window manager for a few
 * actions. A test usually gets a window id by title from Display and passes it to the other
 * queries, which read attributes, properties or the window tree afresh on each call. Absent
 * windows and properties come back as nullopt, false or 0 instead of ending the test. Requests
 * such as minimise and activate report sending, not the outcome, so their effect has to be polled
 * for. Screenshot works apart from that connection, through ImageMagick commands and files.
 */
#include "e2e/x11_probe.h"

#include "e2e/harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace tessaryn::e2e {
namespace {

::Display* dpy(void* handle) { return static_cast<::Display*>(handle); }

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME when the first is absent. The
// length 1024 counts 32-bit units, so at most 4096 bytes of a title are read.
std::string title_of(::Display* d, Window w) {
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

// Walks the tree depth first, parents before children. IsViewable requires the window and its
// ancestors to be mapped, so hidden windows with the right title are left out. A window that
// vanishes during the walk fails its queries and is skipped.
void collect(::Display* d, Window w, const std::string& title, int depth, std::vector<unsigned long>& out) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable && title_of(d, w) == title) {
    out.push_back(w);
  }
  // depth counts the levels still to descend: starting at the root with 3 reaches its children at
  // 2, their children at 1 and the next level at 0.
  if (depth == 0) return;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) collect(d, children[i], title, depth - 1, out);
  if (children) XFree(children);
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  // A shell that was killed by a signal, or could not be started, gives -1, which no exit status
  // (0 to 255) can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string to_string(const Rgb& c) {
  return "rgb(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// Allows each channel to differ by up to 3: 100 matches 103 but not 104. The lambda takes ints, so
// the differences cannot wrap around.
bool near(const Rgb& a, const Rgb& b) {
  auto d = [](int x, int y) { return x > y ? x - y : y - x; };
  return d(a.r, b.r) <= 3 && d(a.g, b.g) <= 3 && d(a.b, b.b) <= 3;
}

// Xlib keeps one error handler for the whole process, so creating a Display also silences errors
// on other connections made in it, and the destructor leaves the handler in place.
Display::Display() : handle_(XOpenDisplay(nullptr)) {
  // A window may go between finding it and asking about it (a window manager
  // that has ended, a client that was killed): the question then fails
  // rather than ending the test.
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
}
Display::~Display() {
  if (handle_) XCloseDisplay(dpy(handle_));
}

std::vector<unsigned long> Display::windows_titled(const std::string& title) {
  std::vector<unsigned long> found;
  if (!handle_) return found;
  // Without a window manager top-level windows are children of the root;
  // with one, they sit one or two levels down inside its frames.
  collect(dpy(handle_), DefaultRootWindow(dpy(handle_)), title, 3, found);
  return found;
}

std::optional<unsigned long> Display::window_titled(const std::string& title, std::chrono::milliseconds timeout) {
  std::optional<unsigned long> found;
  wait_until(
      [&] {
        auto windows = windows_titled(title);
        // Exactly one match counts. While two windows share the title the search goes on, so the
        // caller never gets an arbitrary one of them.
        if (windows.size() == 1) found = windows.front();
        return found.has_value();
      },
      timeout);
  return found;
}

std::optional<ScreenRect> Display::geometry(unsigned long window) {
  if (!handle_) return std::nullopt;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy(handle_), window, &attrs)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  // attrs.x and attrs.y are relative to the parent, which may be a window manager's frame;
  // translating the window's own origin gives root coordinates instead.
  XTranslateCoordinates(dpy(handle_), window, DefaultRootWindow(dpy(handle_)), 0, 0, &x, &y, &child);
  return ScreenRect{x, y, attrs.width, attrs.height};
}

bool WindowHints::has_state(const std::string& name) const {
  return std::find(state.begin(), state.end(), name) != state.end();
}

// Returns nullopt when the window is gone. A missing property, by contrast, leaves its field of
// WindowHints at the default.
std::optional<WindowHints> Display::hints(unsigned long window) {
  if (!handle_) return std::nullopt;
  ::Display* d = dpy(handle_);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, window, &attrs)) return std::nullopt;
  WindowHints hints;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    // Atoms arrive as an array of longs when the format is 32; another format would make the cast
    // wrong, so the loop then reads nothing.
    for (unsigned long i = 0; format == 32 && i < count; ++i) {
      if (char* name = XGetAtomName(d, atoms[i])) {
        hints.state.emplace_back(name);
        XFree(name);
      }
    }
    XFree(data);
  }
  // The old pointer may have been freed above; clearing it keeps a failed request from leading to
  // a second XFree.
  data = nullptr;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data) {
    // Xlib may sign-extend the 32-bit value where long has 64 bits, turning 0xFFFFFFFF into
    // 0xFFFFFFFFFFFFFFFF. The mask restores the value the property holds.
    if (format == 32 && count == 1) hints.opacity = *reinterpret_cast<const unsigned long*>(data) & 0xFFFFFFFFul;
    XFree(data);
  }
  int event_base = 0, error_base = 0;
  if (XShapeQueryExtension(d, &event_base, &error_base)) {
    int rects = 0, ordering = 0;
    XRectangle* input = XShapeGetRectangles(d, window, ShapeInput, &rects, &ordering);
    // An empty input shape lets clicks fall through to what lies below. A window that never set a
    // shape still reports one rectangle, its full area.
    hints.takes_clicks = rects > 0;
    if (input) XFree(input);
  }
  return hints;
}

std::optional<long> Display::owner_pid(unsigned long window) {
  if (!handle_) return std::nullopt;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Atom net_wm_pid = XInternAtom(dpy(handle_), "_NET_WM_PID", False);
  if (XGetWindowProperty(dpy(handle_), window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<long> pid;
  // The property is the client's own claim about its process; anything but a single 32-bit item is
  // treated as absent.
  if (format == 32 && count == 1) pid = *reinterpret_cast<long*>(data);
  XFree(data);
  return pid;
}

std::optional<std::string> Display::window_class(unsigned long window) {
  if (!handle_) return std::nullopt;
  XClassHint hint{};
  if (!XGetClassHint(dpy(handle_), window, &hint)) return std::nullopt;
  std::optional<std::string> out;
  // WM_CLASS holds an instance name and a class name. The class is returned, but Xlib allocates
  // both, so both are freed.
  if (hint.res_class) out = hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

// Asks the client to close its window, as a title bar's close button does; the client decides what
// follows. With no event mask, the server delivers the message to the client that created the
// window.
bool Display::request_close(unsigned long window) {
  if (!handle_) return false;
  ::Display* d = dpy(handle_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  bool sent = XSendEvent(d, window, False, NoEventMask, &event) != 0;
  XFlush(d);
  return sent;
}

namespace {

// The 32-bit items of a property, each widened to unsigned long as Xlib hands them.
std::optional<std::vector<unsigned long>> property_items(::Display* d, Window w, const char* name, Atom want) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads at most 64 items. An absent property gives nullopt, but one that exists may still give
  // an empty list, so callers check the size before using front().
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 64, False, want, &type, &format, &count, &after,
                         &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<std::vector<unsigned long>> items;
  if (format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.emplace(values, values + count);
  }
  XFree(data);
  return items;
}

// Follows the EWMH convention for requests to a window manager: the event goes to the root, with
// the masks a window manager listens on, while its window field names the window concerned. l0 and
// l1 are the first two data items.
bool send_to_root(::Display* d, Window w, const char* message, long l0, long l1) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(d, message, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  bool sent = XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
  XFlush(d);
  return sent;
}

}  // namespace

bool Display::window_manager_ready() {
  if (!handle_) return false;
  ::Display* d = dpy(handle_);
  // The root names a check window, and that window must name itself. A property left behind by a
  // window manager that has ended fails the second step, because its window no longer exists or no
  // longer carries the property.
  auto check = property_items(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (!check || check->size() != 1) return false;
  auto self = property_items(d, check->front(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  return self && self->size() == 1 && self->front() == check->front();
}

std::optional<unsigned long> Display::active_window() {
  if (!handle_) return std::nullopt;
  ::Display* d = dpy(handle_);
  // xfwm4 writes a second item after the window.
  auto active = property_items(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // A window id of 0 means that no window is active, the same answer as a missing property.
  if (!active || active->empty() || active->front() == 0) return std::nullopt;
  return active->front();
}

unsigned long Display::input_focus() {
  if (!handle_) return 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy(handle_), &focus, &revert);
  // PointerRoot means the focus follows the pointer and is no window id. It becomes 0, as None
  // already is, so a nonzero result names a window.
  return focus == PointerRoot ? 0 : focus;
}

// Climbs from window towards the root and compares at each step, so a window counts as inside
// itself. The loop stops before comparing the root, so the root given as ancestor yields false.
bool Display::inside(unsigned long window, unsigned long ancestor) {
  if (!handle_ || window == 0) return false;
  ::Display* d = dpy(handle_);
  for (Window w = window; w != 0 && w != DefaultRootWindow(d);) {
    if (w == ancestor) return true;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
    // The parent is all that is wanted, but XQueryTree allocates the child list as well.
    if (children) XFree(children);
    w = parent;
  }
  return false;
}

// Climbs to the ancestor directly below the root, which is the frame when a window manager has
// reparented the window. Without one the window is its own outermost, and the result equals
// geometry(window).
std::optional<ScreenRect> Display::frame_geometry(unsigned long window) {
  if (!handle_) return std::nullopt;
  ::Display* d = dpy(handle_);
  Window outer = window;
  for (;;) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, outer, &root, &parent, &children, &n)) return std::nullopt;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    outer = parent;
  }
  return geometry(outer);
}

// EWMH orders the values left, right, top, bottom: {1, 1, 24, 1} would be a 24-pixel title bar
// with thin borders. The count is not checked here, so callers check for four.
std::optional<std::vector<long>> Display::frame_extents(unsigned long window) {
  if (!handle_) return std::nullopt;
  auto items = property_items(dpy(handle_), window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (!items) return std::nullopt;
  return std::vector<long>(items->begin(), items->end());
}

bool Display::unmanaged(unsigned long window) {
  XWindowAttributes attrs;
  // Override-redirect windows, such as menus and tooltips, are mapped without the window manager
  // stepping in. A window that no longer exists gives false.
  return handle_ && XGetWindowAttributes(dpy(handle_), window, &attrs) && attrs.override_redirect;
}

bool Display::iconic(unsigned long window) {
  if (!handle_) return false;
  ::Display* d = dpy(handle_);
  Atom wm_state = XInternAtom(d, "WM_STATE", False);
  // The WM_STATE property has the atom WM_STATE as its type too. Its first item is the state the
  // window manager recorded.
  auto state = property_items(d, window, "WM_STATE", wm_state);
  return state && !state->empty() && state->front() == IconicState;
}

bool Display::minimise(unsigned long window) {
  if (!handle_) return false;
  ::Display* d = dpy(handle_);
  // Sends a request to the root that the window manager carries out, so poll iconic() for the
  // result.
  bool sent = XIconifyWindow(d, window, DefaultScreen(d)) != 0;
  XFlush(d);
  return sent;
}

bool Display::activate(unsigned long window) {
  if (!handle_) return false;
  // The 2 is EWMH's source indication for pagers and similar tools, which stands for a direct user
  // action. A window manager may treat a request from an ordinary application (1) more strictly.
  return send_to_root(dpy(handle_), window, "_NET_ACTIVE_WINDOW", 2, CurrentTime);
}

// Captures the root window to png_path, then has the image converted to plain bytes so that no PNG
// decoder is needed here. The .size and .rgb files stay next to the PNG. The paths are put in
// single quotes for the shell, so png_path must not contain one.
std::optional<Screenshot> Screenshot::take(const std::string& png_path, std::string* error) {
  std::string raw_path = png_path + ".rgb";
  if (run("import -window root '" + png_path + "'") != 0) {
    if (error) *error = "import -window root failed";
    return std::nullopt;
  }
  std::string size_path = png_path + ".size";
  // The raw file has no header, so the size has to be obtained separately. Depth 8 makes each
  // channel one byte.
  if (run("identify -format '%w %h' '" + png_path + "' > '" + size_path + "'") != 0 ||
      run("convert '" + png_path + "' -depth 8 'rgb:" + raw_path + "'") != 0) {
    if (error) *error = "could not read back " + png_path;
    return std::nullopt;
  }
  Screenshot shot;
  std::ifstream(size_path) >> shot.width_ >> shot.height_;
  std::ifstream raw(raw_path, std::ios::binary);
  std::ostringstream rgb;
  rgb << raw.rdbuf();
  const std::string bytes = rgb.str();
  shot.rgb_.assign(bytes.begin(), bytes.end());
  // A short or missing raw file is caught here: 1280 by 720 must give exactly 2764800 bytes. at()
  // relies on this when it indexes without checking the buffer's length.
  if (shot.width_ <= 0 || shot.height_ <= 0 ||
      shot.rgb_.size() != static_cast<std::size_t>(shot.width_) * static_cast<std::size_t>(shot.height_) * 3) {
    if (error) *error = "unexpected screenshot size";
    return std::nullopt;
  }
  return shot;
}

Rgb Screenshot::at(int x, int y) const {
  // A point outside the image gives a default Rgb instead of an error, so a wrong coordinate can
  // look like a real colour.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  // Rows are stored top to bottom, three bytes a pixel: at width 1280, point (10, 2) starts at (2
  // * 1280 + 10) * 3 = 7710.
  std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 3;
  return Rgb{rgb_[i], rgb_[i + 1], rgb_[i + 2]};
}

}  // namespace tessaryn::e2e
