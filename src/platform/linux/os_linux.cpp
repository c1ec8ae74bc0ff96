// The OS facade on X11. The shell speaks Win32; this file translates:
// - low-level keyboard and mouse hooks are fed from XInput2 raw events on the
//   root window, read on the GLib main loop (the main thread); X11 cannot
//   swallow an event, so a hook's return value only ends its chain. Keys get
//   their virtual-key codes by place and layout as Windows gives them
//   (virtual_keys.h), from the keymap and XKB state the connection follows;
// - raw mouse input reaches the window procedure installed for its target
//   window as WM_INPUT;
// - the foreground window is _NET_ACTIVE_WINDOW (the input focus without a
//   window manager), its title _NET_WM_NAME, both kept current from the
//   connection's events so that asking costs no round trip;
// - layered opacity is _NET_WM_WINDOW_OPACITY, seen once a compositor runs;
// - the Discord pipe is the client's Unix socket discord-ipc-N.
//
// The facade has its own X connection, never GTK's, and every use of it is
// serialised by one lock, so the calls documented as any-thread stay so.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <spawn.h>
#include <map>
#include <poll.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "framework/app.h"
#include "framework/core.h"
#include "platform/linux/virtual_keys.h"
#include "platform/os.h"
#include "platform/pipe_table.h"

// Last: X11's headers define macros our headers' names would collide with.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <glib.h>
// The per-connection error hook; the header's min and max macros go.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace tessaryn::os {
namespace {

using linux_backend::KeyOnLayout;
using linux_backend::VirtualKey;
using linux_backend::virtual_key;
using linux_backend::latin_letter_key;
static_assert(std::is_same_v<KeySym, unsigned long>, "keysyms cross to the key rules as unsigned long");

thread_local std::uint32_t t_last_error = 0;

template <class T>
T fail_with(std::uint32_t code, T value) {
  t_last_error = code;
  return value;
}

constexpr HINSTANCE kExeModule = 0x400000;
constexpr HWND kLargestXid = 0x1FFFFFFF;
// Names WM_INPUT's handle while the report is being handled.
constexpr HRAWINPUT kCurrentReport = 0x52415721;


LRESULT default_window_proc(HWND, std::uint32_t, WPARAM, LPARAM) { return 0; }

struct Hook {
  HHOOK handle;
  int id;
  HOOKPROC proc;
};

struct WindowValues {
  WNDPROC proc = default_window_proc;
  LONG_PTR ex_style = 0;
};

// One run of a hook chain on this thread.
struct ChainFrame {
  std::vector<Hook> chain;
  std::size_t index = 0;
};
thread_local std::vector<ChainFrame*> t_frames;

class Desktop {
 public:
  static Desktop& get() {
    static Desktop* desktop = new Desktop();  // lives for the process: hooks may fire until it ends
    return *desktop;
  }

  std::mutex mu;

  // The lock for one facade call. A call may read events off the connection
  // into Xlib's queue while the main loop sleeps on the socket; the loop is
  // woken to look at them.
  class Locked {
   public:
    explicit Locked(Desktop& desktop) : desktop_(desktop), lock_(desktop.mu) {}
    ~Locked() {
      if (desktop_.listening_ && desktop_.display_ && XEventsQueued(desktop_.display_, QueuedAlready) > 0) {
        g_main_context_wakeup(nullptr);
      }
    }

   private:
    Desktop& desktop_;
    std::lock_guard<std::mutex> lock_;
  };
  Locked lock() { return Locked(*this); }

  // The facade's X connection, opened on first use; null without a display.
  Display* display() {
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

  bool window_exists(HWND hwnd) {
    Display* d = display();
    // X ids have 29 bits; a wider value would be cut short on the wire and
    // could name another window.
    if (!d || hwnd == 0 || hwnd > kLargestXid) return false;
    XWindowAttributes attrs;
    return XGetWindowAttributes(d, static_cast<Window>(hwnd), &attrs) != 0;
  }

  Atom atom(const char* name) { return XInternAtom(display(), name, False); }

  // A window property of `type`: its items (bytes, or C longs for format 32).
  struct Property {
    int format = 0;
    unsigned long count = 0;
    std::vector<unsigned char> bytes;
  };
  std::optional<Property> property(Window w, const char* name, Atom type, long max_items) {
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

  std::optional<std::string> text_property(Window w, const char* name, Atom type) {
    auto p = property(w, name, type, 4096);
    if (!p || p->format != 8) return std::nullopt;
    return std::string(p->bytes.begin(), p->bytes.end());
  }

  std::optional<Window> window_property(Window w, const char* name) {
    auto p = property(w, name, XA_WINDOW, 1);
    if (!p || p->format != 32 || p->count != 1) return std::nullopt;
    unsigned long id = 0;
    std::memcpy(&id, p->bytes.data(), sizeof id);
    return static_cast<Window>(id);
  }

  std::optional<Window> parent_of(Window w) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display(), w, &root, &parent, &children, &n)) return std::nullopt;
    if (children) XFree(children);
    if (parent == 0 || parent == root) return std::nullopt;
    return parent;
  }

  // Starts reading raw input on the main loop (once; called on the main thread).
  bool listen() {
    if (listening_) return true;
    Display* d = display();
    if (!d) return false;
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return false;
    // A client that announces 2.1 or later gets raw events while another
    // client holds a grab: a game or a menu grabbing the keyboard or the
    // pointer, and the implicit pointer grab of every click on a window that
    // takes clicks. A 2.0 client gets none then.
    int major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success || major < 2) return false;
    if (major == 2 && minor < 1) {
      base::eprint("XInput " + std::to_string(major) + "." + std::to_string(minor) +
                   ": keys and mouse buttons are not seen while another program holds a grab (2.1 needed)");
    }
    // Keys are read through the keyboard's XKB keymap and state; a server
    // without the XKEYBOARD extension gets no hooks.
    int xkb_opcode = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &xkb_opcode, &xkb_event_, &error, &xkb_major, &xkb_minor)) return false;
    constexpr unsigned int kKeymapChanges = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(d, XkbUseCoreKbd, kKeymapChanges, kKeymapChanges);
    constexpr unsigned long kStateChanges = XkbGroupStateMask | XkbModifierLockMask;
    XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, kStateChanges, kStateChanges);
    load_keymap(d);
    xi_opcode_ = opcode;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    // The master devices only: each physical event is reported for its slave
    // device and again for the master it is attached to, and the masters
    // carry every slave's (XTEST's included) exactly once.
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    XFlush(d);
    // A source that also looks at Xlib's own queue: a round trip made by
    // another call may have read events off the socket already.
    static GSourceFuncs funcs = {
        [](GSource*, gint* timeout) -> gboolean {
          *timeout = -1;
          return Desktop::get().queued();
        },
        [](GSource* source) -> gboolean {
          auto* x = reinterpret_cast<XSource*>(source);
          return (g_source_query_unix_fd(source, x->tag) & G_IO_IN) != 0 || Desktop::get().queued();
        },
        [](GSource*, GSourceFunc, gpointer) -> gboolean {
          Desktop::get().pump();
          return G_SOURCE_CONTINUE;
        },
        nullptr, nullptr, nullptr};
    GSource* source = g_source_new(&funcs, sizeof(XSource));
    reinterpret_cast<XSource*>(source)->tag = g_source_add_unix_fd(source, ConnectionNumber(d), G_IO_IN);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    listening_ = true;
    return true;
  }

  // --- the foreground window and its title, kept from X events -----------
  // The window manager's _NET_ACTIVE_WINDOW on the root while it has one;
  // without a window manager, the top-level window holding the input focus,
  // followed through the focus events of every top-level window. The title
  // of the foreground window is read when it changes. A query then only takes
  // the events that have reached the connection (without waiting) and answers
  // from what they left: no round trip. All of it under the lock.

  // The foreground window now; 0 without a display.
  HWND foreground() {
    if (!follow_foreground()) return 0;
    take_plain_events();
    return front();
  }

  // The title of `hwnd` when it is the foreground window: none when it is
  // not (ask the server), an empty optional inside when it is gone.
  std::optional<std::optional<std::string>> foreground_title(HWND hwnd) {
    if (!follow_foreground()) return std::nullopt;
    take_plain_events();
    if (hwnd == 0 || static_cast<Window>(hwnd) != titled_) return std::nullopt;
    return titled_gone_ ? std::optional<std::string>() : std::optional<std::string>(title_);
  }

  // Whether `parent` holds `child`, answered without asking the server when
  // `child` is the foreground window (whose ancestors are kept with it);
  // none for any other window.
  std::optional<bool> foreground_inside(HWND parent, HWND child) {
    if (!follow_foreground()) return std::nullopt;
    take_plain_events();
    if (child == 0 || static_cast<Window>(child) != titled_) return std::nullopt;
    if (titled_gone_) return false;
    return std::ranges::find(titled_ancestors_, static_cast<Window>(parent)) != titled_ancestors_.end();
  }

  // The window's title as the server has it now: _NET_WM_NAME, else WM_NAME.
  std::string read_title(Window w) {
    auto title = text_property(w, "_NET_WM_NAME", atom("UTF8_STRING"));
    if (!title) title = text_property(w, "WM_NAME", XA_STRING);
    return title.value_or("");
  }

  std::deque<Hook> hooks;  // newest first
  HHOOK next_hook = 0x1000;
  // What the shell keeps on windows, as Windows keeps it with the window:
  // each window here is followed until it is destroyed, and then its values
  // and the raw input sent to it go, so that a later window given the same
  // id starts with none. Read with find, never with [].
  std::map<HWND, WindowValues> windows;
  std::vector<RAWINPUTDEVICE> registrations;

  // The values of a live window (`hwnd` checked by a round trip before, so
  // that news of an earlier window of that id has arrived); null when none.
  WindowValues* values_of(HWND hwnd) {
    take_plain_events();
    auto it = windows.find(hwnd);
    return it == windows.end() ? nullptr : &it->second;
  }
  WindowValues& values_for(HWND hwnd) {
    if (WindowValues* values = values_of(hwnd)) return *values;
    WindowValues& values = windows[hwnd];
    follow_kept(static_cast<Window>(hwnd));
    return values;
  }
  // Takes the news of earlier windows' ends before ids are registered anew.
  void take_window_ends() { take_plain_events(); }
  void keep_registration(const RAWINPUTDEVICE& d) {
    std::erase_if(registrations,
                  [&](const RAWINPUTDEVICE& r) { return r.usUsagePage == d.usUsagePage && r.usUsage == d.usUsage; });
    registrations.push_back(d);
    if (d.hwndTarget != 0) follow_kept(static_cast<Window>(d.hwndTarget));
  }
  RAWINPUT current_report{};
  bool report_live = false;

 private:
  Desktop() = default;

  struct XSource {
    GSource source;
    gpointer tag;
  };

  static int swallow_x_error(Display*, xError*, XExtCodes*, int* result) {
    *result = 0;
    return True;  // handled: the request fails quietly
  }

  bool queued() {
    std::lock_guard lock(mu);
    return display_ && XEventsQueued(display_, QueuedAlready) > 0;
  }

  struct Pending {
    int type;
    unsigned int detail;
    unsigned long time;
    VirtualKey key;  // for key events
  };

  // Reads what arrived under the lock, then runs the hooks without it: a hook
  // may call back into the facade. Keymap and layout changes are followed in
  // the order they arrived among the keys.
  void pump() {
    std::vector<Pending> events;
    {
      std::lock_guard lock(mu);
      Display* d = display();
      while (d && XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == xkb_event_) {
          follow_keyboard(reinterpret_cast<const XkbEvent&>(ev));
          continue;
        }
        if (ev.type == MappingNotify) {
          XRefreshKeyboardMapping(&ev.xmapping);
          keymap_stale_ = true;
          continue;
        }
        if (ev.type != GenericEvent) {
          plain_event(ev);
          continue;
        }
        if (ev.xcookie.extension != xi_opcode_) continue;
        if (!XGetEventData(d, &ev.xcookie)) continue;
        const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
        Pending event{ev.xcookie.evtype, static_cast<unsigned int>(raw->detail), raw->time, {}};
        XFreeEventData(d, &ev.xcookie);
        if (event.type == XI_RawKeyPress || event.type == XI_RawKeyRelease) {
          event.key = key_code(d, event.detail, event.type == XI_RawKeyRelease);
        }
        events.push_back(event);
      }
    }
    for (const Pending& event : events) {
      fw::detail::main_boundary([&] { deliver(event); });
    }
  }

  void follow_keyboard(const XkbEvent& event) {
    switch (event.any.xkb_type) {
      case XkbStateNotify:
        group_ = event.state.group;
        locked_mods_ = event.state.locked_mods;
        break;
      case XkbNewKeyboardNotify:
      case XkbMapNotify:
        keymap_stale_ = true;  // read again at the next key
        break;
      default:
        break;
    }
  }

  // The keyboard's keymap, the Num Lock modifier and which groups are Latin ones.
  void load_keymap(Display* d) {
    keymap_stale_ = false;
    if (keymap_) XkbFreeKeyboard(keymap_, 0, True);
    keymap_ = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    if (keymap_ && XkbGetNames(d, XkbKeyNamesMask, keymap_) != Success) {
      XkbFreeKeyboard(keymap_, 0, True);
      keymap_ = nullptr;
    }
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) {
      group_ = state.group;
      locked_mods_ = state.locked_mods;
    }
    num_lock_mask_ = 0;
    latin_groups_ = {};
    if (!keymap_) return;
    for (int code = keymap_->min_key_code; code <= keymap_->max_key_code; ++code) {
      const auto kc = static_cast<unsigned int>(code);
      const int width = XkbKeyGroupsWidth(keymap_, kc);
      for (int g = 0; g < XkbKeyNumGroups(keymap_, kc); ++g) {
        const std::span<const KeySym> syms(XkbKeySymsPtr(keymap_, kc) + g * width, XkbKeyGroupWidth(keymap_, kc, g));
        if (std::ranges::find(syms, static_cast<KeySym>(XK_Num_Lock)) != syms.end()) num_lock_mask_ |= keymap_->map->modmap[kc];
        if (g < XkbNumKbdGroups && latin_letter_key({key_name(kc), syms})) latin_groups_[static_cast<std::size_t>(g)] = true;
      }
    }
  }

  std::string_view key_name(unsigned int kc) const {
    if (!keymap_->names || !keymap_->names->keys) return {};
    const char* name = keymap_->names->keys[kc].name;
    return {name, strnlen(name, XkbKeyNameLength)};
  }

  // A key's code as the current layout gives it. A release gives what its
  // press gave, so that a layout or Num Lock change while a key is held
  // cannot leave that key held.
  VirtualKey key_code(Display* d, unsigned int kc, bool up) {
    if (kc >= held_.size()) return {};
    if (up && held_[kc].code != 0) return std::exchange(held_[kc], VirtualKey{});
    if (keymap_stale_) load_keymap(d);
    if (!keymap_ || kc < keymap_->min_key_code || kc > keymap_->max_key_code) return {};
    KeyOnLayout key{key_name(kc), {}, num_lock_mask_ != 0 && (locked_mods_ & num_lock_mask_) != 0,
                    latin_groups_[static_cast<std::size_t>(std::clamp(group_, 0, XkbNumKbdGroups - 1))]};
    if (const int groups = XkbKeyNumGroups(keymap_, kc); groups > 0) {
      // A group number beyond the key's own groups is brought into range as
      // the key's type says.
      int g = group_;
      if (g < 0 || g >= groups) {
        const unsigned char info = XkbKeyGroupInfo(keymap_, kc);
        switch (XkbOutOfRangeGroupAction(info)) {
          case XkbRedirectIntoRange: g = XkbOutOfRangeGroupNumber(info); break;
          case XkbClampIntoRange: g = groups - 1; break;
          default: g = ((g % groups) + groups) % groups; break;
        }
        if (g >= groups) g = 0;
      }
      key.symbols = std::span<const KeySym>(XkbKeySymsPtr(keymap_, kc) + g * XkbKeyGroupsWidth(keymap_, kc),
                                            XkbKeyGroupWidth(keymap_, kc, g));
    }
    const VirtualKey code = virtual_key(key);
    if (!up) held_[kc] = code;
    return code;
  }

  void deliver(const Pending& event) {
    switch (event.type) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease: {
        bool up = event.type == XI_RawKeyRelease;
        KBDLLHOOKSTRUCT record;
        record.vkCode = event.key.code;
        record.scanCode = event.detail >= 8 ? event.detail - 8 : 0;
        record.time = static_cast<std::uint32_t>(event.time);
        if (record.vkCode == 0) break;
        // As on Windows: with Alt held a key is a "system" key; Alt's own
        // release is an ordinary key-up.
        bool alt_key = record.vkCode == VK_LMENU || record.vkCode == VK_RMENU;
        if (alt_key) alt_down_ = !up;
        bool system = alt_down_ && !(alt_key && up);
        record.flags = (up ? LLKHF_UP : 0) | (event.key.extended ? LLKHF_EXTENDED : 0) | (system ? LLKHF_ALTDOWN : 0);
        std::uint32_t message = system ? (up ? WM_SYSKEYUP : WM_SYSKEYDOWN) : (up ? WM_KEYUP : WM_KEYDOWN);
        run_chain(WH_KEYBOARD_LL, message, &record);
        break;
      }
      case XI_RawButtonPress:
      case XI_RawButtonRelease: {
        bool up = event.type == XI_RawButtonRelease;
        mouse_event(event.detail, up, static_cast<std::uint32_t>(event.time));
        break;
      }
      default:
        break;
    }
  }

  void mouse_event(unsigned int button, bool up, std::uint32_t time) {
    std::uint32_t message = 0;
    std::uint16_t xbutton = 0;
    std::uint16_t raw_flags = 0;
    switch (button) {
      case 1: message = up ? WM_LBUTTONUP : WM_LBUTTONDOWN; raw_flags = up ? RI_MOUSE_LEFT_BUTTON_UP : RI_MOUSE_LEFT_BUTTON_DOWN; break;
      case 2: message = up ? WM_MBUTTONUP : WM_MBUTTONDOWN; raw_flags = up ? RI_MOUSE_MIDDLE_BUTTON_UP : RI_MOUSE_MIDDLE_BUTTON_DOWN; break;
      case 3: message = up ? WM_RBUTTONUP : WM_RBUTTONDOWN; raw_flags = up ? RI_MOUSE_RIGHT_BUTTON_UP : RI_MOUSE_RIGHT_BUTTON_DOWN; break;
      case 8: message = up ? WM_XBUTTONUP : WM_XBUTTONDOWN; xbutton = XBUTTON1; raw_flags = up ? RI_MOUSE_BUTTON_4_UP : RI_MOUSE_BUTTON_4_DOWN; break;
      case 9: message = up ? WM_XBUTTONUP : WM_XBUTTONDOWN; xbutton = XBUTTON2; raw_flags = up ? RI_MOUSE_BUTTON_5_UP : RI_MOUSE_BUTTON_5_DOWN; break;
      default: return;  // wheel steps and other buttons
    }
    MSLLHOOKSTRUCT record;
    record.mouseData = static_cast<std::uint32_t>(xbutton) << 16;
    record.time = time;
    {
      std::lock_guard lock(mu);
      if (Display* d = display()) {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) record.pt = {rx, ry};
      }
    }
    run_chain(WH_MOUSE_LL, message, &record);
    raw_mouse(raw_flags);
  }

  template <class Record>
  void run_chain(int id, WPARAM wparam, Record* record) {
    ChainFrame frame;
    {
      std::lock_guard lock(mu);
      for (const Hook& h : hooks)
        if (h.id == id) frame.chain.push_back(h);
    }
    if (frame.chain.empty()) return;
    t_frames.push_back(&frame);
    struct Pop {
      ~Pop() { t_frames.pop_back(); }
    } pop;
    (void)frame.chain.front().proc(HC_ACTION, wparam, reinterpret_cast<LPARAM>(record));
  }

  // Raw mouse input for every window registered for it, through its window procedure.
  void raw_mouse(std::uint16_t button_flags) {
    std::vector<std::pair<HWND, WNDPROC>> targets;
    HWND front = get_foreground_window();
    {
      std::lock_guard lock(mu);
      for (const auto& r : registrations) {
        if (r.usUsagePage != HID_USAGE_PAGE_GENERIC || r.usUsage != HID_USAGE_GENERIC_MOUSE || r.hwndTarget == 0)
          continue;
        bool background = r.hwndTarget != front;
        if (background && (r.dwFlags & RIDEV_INPUTSINK) == 0) continue;
        auto it = windows.find(r.hwndTarget);
        targets.emplace_back(r.hwndTarget, it == windows.end() ? default_window_proc : it->second.proc);
      }
    }
    for (auto [hwnd, proc] : targets) {
      WPARAM where = hwnd == front ? RIM_INPUT : RIM_INPUTSINK;
      {
        std::lock_guard lock(mu);
        current_report = RAWINPUT{};
        current_report.header.dwType = RIM_TYPEMOUSE;
        current_report.header.dwSize = sizeof(RAWINPUTHEADER) + sizeof(RAWMOUSE);
        current_report.header.wParam = where;
        current_report.data.mouse.usButtonFlags = button_flags;
        report_live = true;
      }
      proc(hwnd, WM_INPUT, where, static_cast<LPARAM>(kCurrentReport));
      std::lock_guard lock(mu);
      report_live = false;
    }
  }

  // Starts following the foreground (once): the events are asked for first,
  // then the state is read, so that no change falls between.
  bool follow_foreground() {
    Display* d = display();
    if (!d) return false;
    if (following_) return true;
    following_ = true;
    const Window root = DefaultRootWindow(d);
    net_active_window_ = atom("_NET_ACTIVE_WINDOW");
    net_wm_name_ = atom("_NET_WM_NAME");
    XSelectInput(d, root, PropertyChangeMask | SubstructureNotifyMask);
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, root, &root_return, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n; ++i) top_levels_.insert(children[i]);
      if (children) XFree(children);
    }
    for (Window w : top_levels_) XSelectInput(d, w, kTopLevelMask | kept_mask(w));
    read_active_window();
    read_input_focus();
    retitle();
    return true;
  }

  static constexpr long kTopLevelMask = FocusChangeMask;
  static constexpr long kTitledMask = PropertyChangeMask | StructureNotifyMask;

  void read_active_window() { active_ = window_property(DefaultRootWindow(display()), "_NET_ACTIVE_WINDOW"); }

  // The top-level window holding the input focus, asked of the server.
  void read_input_focus() {
    Display* d = display();
    const Window root = DefaultRootWindow(d);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == root) {
      set_focus_top(0);
      return;
    }
    while (auto parent = parent_of(focus)) focus = *parent;
    set_focus_top(focus);
  }

  // An unmanaged window (an overlay of ours) that holds the input focus is
  // in front although the window manager, which does not know it, names
  // another one active.
  void set_focus_top(Window w) {
    if (w == focus_top_) return;
    focus_top_ = w;
    XWindowAttributes attributes{};
    focus_top_unmanaged_ = w != 0 && XGetWindowAttributes(display(), w, &attributes) && attributes.override_redirect;
  }

  Window front() const {
    if (focus_top_ != 0 && focus_top_unmanaged_) return focus_top_;
    return active_ ? *active_ : focus_top_;
  }

  // Follows the title of the foreground window, if it changed.
  void retitle() {
    Display* d = display();
    const Window front = this->front();
    if (front == titled_) return;
    // The window left may be going: a focus change can be the first news of
    // its end. Each request on it is followed by a round trip, which its
    // error answers.
    if (titled_ != 0 && !titled_gone_)
      XSelectInput(d, titled_, (top_levels_.contains(titled_) ? kTopLevelMask : 0) | kept_mask(titled_));
    titled_ = front;
    titled_gone_ = false;
    title_.clear();
    if (front == 0) {
      XSync(d, False);
      return;
    }
    XSelectInput(d, front, kTitledMask | (top_levels_.contains(front) ? kTopLevelMask : 0) | kept_mask(front));
    titled_gone_ = !window_exists(front);
    if (!titled_gone_) title_ = read_title(front);
    read_titled_ancestors();
  }

  // The windows between the foreground window and the root (a window
  // manager's frame), read when it becomes the foreground or is moved into
  // another window.
  void read_titled_ancestors() {
    titled_ancestors_.clear();
    if (titled_gone_) return;
    for (auto at = parent_of(titled_); at && titled_ancestors_.size() < kMaxAncestors; at = parent_of(*at))
      titled_ancestors_.push_back(*at);
  }
  static constexpr std::size_t kMaxAncestors = 64;

  // The events this connection takes from a window it keeps anything for.
  long kept_mask(Window w) const {
    const bool kept = windows.contains(static_cast<HWND>(w)) ||
                      std::ranges::any_of(registrations, [&](const RAWINPUTDEVICE& r) { return r.hwndTarget == w; });
    return kept ? StructureNotifyMask : 0;
  }
  void follow_kept(Window w) {
    XSelectInput(display(), w,
                 kept_mask(w) | (top_levels_.contains(w) ? kTopLevelMask : 0) | (w == titled_ ? kTitledMask : 0));
  }
  void forget(Window w) {
    windows.erase(static_cast<HWND>(w));
    std::erase_if(registrations, [&](const RAWINPUTDEVICE& r) { return r.hwndTarget == w; });
  }

  void add_top_level(Window w) {
    if (!top_levels_.insert(w).second) return;
    XSelectInput(display(), w, kTopLevelMask | (w == titled_ ? kTitledMask : 0) | kept_mask(w));
    // It may have had the focus before it was followed.
    read_input_focus();
  }

  void drop_top_level(Window w) {
    if (top_levels_.erase(w) == 0) return;
    if (w == focus_top_) read_input_focus();
  }

  // One event of the connection that is not input: a kept window's end,
  // and what the foreground needs (the rest is dropped).
  void plain_event(const XEvent& ev) {
    if (ev.type == DestroyNotify) forget(ev.xdestroywindow.window);
    if (!following_) return;
    Display* d = display();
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

  // Takes the plain events that have reached the connection, without
  // waiting for more; input events stay queued for the main loop.
  void take_plain_events() {
    Display* d = display();
    if (!d) return;
    // One read of what has arrived; the queue is searched only when it holds
    // anything.
    if (XEventsQueued(d, QueuedAfterReading) == 0) return;
    XEvent ev;
    while (XCheckIfEvent(d, &ev, &Desktop::is_plain_event, reinterpret_cast<XPointer>(this))) plain_event(ev);
  }

  static Bool is_plain_event(Display*, XEvent* ev, XPointer self) {
    const auto* desktop = reinterpret_cast<const Desktop*>(self);
    return ev->type != GenericEvent && ev->type != MappingNotify && ev->type != desktop->xkb_event_;
  }

  bool following_ = false;
  Atom net_active_window_ = None;
  Atom net_wm_name_ = None;
  std::optional<Window> active_;    // _NET_ACTIVE_WINDOW; none while the root has none
  Window focus_top_ = 0;            // the top-level window with the input focus
  bool focus_top_unmanaged_ = false;  // it is override-redirect
  std::set<Window> top_levels_;     // the root's children, each followed for focus events
  Window titled_ = 0;               // the foreground window whose title is kept
  bool titled_gone_ = false;        // it has been destroyed
  std::string title_;
  std::vector<Window> titled_ancestors_;  // its parents, nearest first, the root left out

  Display* display_ = nullptr;
  bool tried_ = false;
  bool listening_ = false;
  int xi_opcode_ = 0;
  bool alt_down_ = false;  // main thread: the state the raw key events have given
  // The keyboard as the key events are read (under the lock).
  int xkb_event_ = -1;
  XkbDescPtr keymap_ = nullptr;
  bool keymap_stale_ = true;
  int group_ = 0;
  unsigned int locked_mods_ = 0;
  unsigned int num_lock_mask_ = 0;
  std::array<bool, XkbNumKbdGroups> latin_groups_{};
  std::array<VirtualKey, 256> held_{};  // by keycode: the code each held key went down with
};

std::uint32_t errno_to_code(int e) {
  switch (e) {
    case ENOENT: case ECONNREFUSED: case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES: case EPERM: return ERROR_ACCESS_DENIED;
    case EPIPE: case ECONNRESET: return ERROR_BROKEN_PIPE;
    case EAGAIN: case EBUSY: return ERROR_PIPE_BUSY;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    default: return ERROR_INVALID_PARAMETER;
  }
}

}  // namespace

std::uint32_t get_last_error() { return t_last_error; }
void set_last_error(std::uint32_t code) { t_last_error = code; }

HINSTANCE get_module_handle(const char16_t* name) {
  if (name == nullptr) return kExeModule;
  return fail_with<HINSTANCE>(ERROR_MOD_NOT_FOUND, 0);  // no Windows modules here
}

HHOOK set_windows_hook_ex(int id, HOOKPROC proc, HINSTANCE module, std::uint32_t thread_id) {
  if (id != WH_KEYBOARD_LL && id != WH_MOUSE_LL) return fail_with<HHOOK>(ERROR_INVALID_HOOK_FILTER, 0);
  if (proc == nullptr) return fail_with<HHOOK>(ERROR_INVALID_FILTER_PROC, 0);
  if (thread_id != 0) return fail_with<HHOOK>(ERROR_GLOBAL_ONLY_HOOK, 0);
  if (module == 0) return fail_with<HHOOK>(ERROR_HOOK_NEEDS_HMOD, 0);
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  if (!desktop.listen()) return fail_with<HHOOK>(ERROR_ACCESS_DENIED, 0);  // no display or no XInput2
  HHOOK handle = desktop.next_hook;
  desktop.next_hook += 0x10;
  desktop.hooks.push_front(Hook{handle, id, proc});
  return handle;
}

bool unhook_windows_hook_ex(HHOOK hook) {
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  auto it = std::find_if(desktop.hooks.begin(), desktop.hooks.end(), [&](const Hook& h) { return h.handle == hook; });
  if (it == desktop.hooks.end()) return fail_with(ERROR_INVALID_HOOK_HANDLE, false);
  desktop.hooks.erase(it);
  return true;
}

LRESULT call_next_hook_ex(HHOOK, int code, WPARAM wparam, LPARAM lparam) {
  if (t_frames.empty()) return 0;
  ChainFrame& frame = *t_frames.back();
  if (++frame.index >= frame.chain.size()) return 0;
  return frame.chain[frame.index].proc(code, wparam, lparam);
}

LONG_PTR get_window_long_ptr(HWND hwnd, int index) {
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  if (index != GWLP_WNDPROC && index != GWL_EXSTYLE) return fail_with<LONG_PTR>(ERROR_INVALID_INDEX, 0);
  if (!desktop.window_exists(hwnd)) return fail_with<LONG_PTR>(ERROR_INVALID_WINDOW_HANDLE, 0);
  const WindowValues* kept = desktop.values_of(hwnd);
  const WindowValues values = kept ? *kept : WindowValues{};
  return index == GWLP_WNDPROC ? wndproc_to_long_ptr(values.proc) : values.ex_style;
}

LONG_PTR set_window_long_ptr(HWND hwnd, int index, LONG_PTR value) {
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  if (index != GWLP_WNDPROC && index != GWL_EXSTYLE) return fail_with<LONG_PTR>(ERROR_INVALID_INDEX, 0);
  if (!desktop.window_exists(hwnd)) return fail_with<LONG_PTR>(ERROR_INVALID_WINDOW_HANDLE, 0);
  WindowValues& values = desktop.values_for(hwnd);
  if (index == GWLP_WNDPROC) {
    LONG_PTR previous = wndproc_to_long_ptr(values.proc);
    values.proc = value ? long_ptr_to_wndproc(value) : default_window_proc;
    return previous;
  }
  return std::exchange(values.ex_style, value);
}

LRESULT call_window_proc(WNDPROC proc, HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam) {
  return proc ? proc(hwnd, message, wparam, lparam) : 0;
}

bool register_raw_input_devices(const RAWINPUTDEVICE* devices, std::uint32_t count, std::uint32_t size) {
  if (devices == nullptr || count == 0 || size != sizeof(RAWINPUTDEVICE)) return fail_with(ERROR_INVALID_PARAMETER, false);
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  for (std::uint32_t i = 0; i < count; ++i) {
    const RAWINPUTDEVICE& d = devices[i];
    if ((d.dwFlags & RIDEV_INPUTSINK) != 0 && d.hwndTarget == 0) return fail_with(ERROR_INVALID_PARAMETER, false);
    if (d.hwndTarget != 0 && !desktop.window_exists(d.hwndTarget)) return fail_with(ERROR_INVALID_WINDOW_HANDLE, false);
  }
  if (!desktop.listen()) return fail_with(ERROR_ACCESS_DENIED, false);
  desktop.take_window_ends();
  for (std::uint32_t i = 0; i < count; ++i) desktop.keep_registration(devices[i]);
  return true;
}

std::uint32_t get_raw_input_data(HRAWINPUT input, std::uint32_t command, void* data, std::uint32_t* size,
                                 std::uint32_t header_size) {
  if (size == nullptr || header_size != sizeof(RAWINPUTHEADER) || (command != RID_HEADER && command != RID_INPUT))
    return fail_with(ERROR_INVALID_PARAMETER, RAW_INPUT_ERROR);
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  if (input != kCurrentReport || !desktop.report_live) return fail_with(ERROR_INVALID_HANDLE, RAW_INPUT_ERROR);
  const auto need = static_cast<std::uint32_t>(command == RID_HEADER ? sizeof(RAWINPUTHEADER)
                                                                      : desktop.current_report.header.dwSize);
  if (data == nullptr) {
    *size = need;
    return 0;
  }
  if (*size < need) return fail_with(ERROR_INSUFFICIENT_BUFFER, RAW_INPUT_ERROR);
  std::memcpy(data, &desktop.current_report, need);
  return need;
}

HWND get_foreground_window() {
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  return desktop.foreground();
}

int get_window_text(HWND hwnd, char16_t* buffer, int max_count) {
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  // The foreground window's title is kept; any other window's is asked for.
  auto kept = desktop.foreground_title(hwnd);
  if (kept ? !*kept : !desktop.window_exists(hwnd)) return fail_with(ERROR_INVALID_WINDOW_HANDLE, 0);
  if (buffer == nullptr || max_count <= 0) return 0;
  const std::string title = kept ? **kept : desktop.read_title(static_cast<Window>(hwnd));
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
  if (auto known = desktop.foreground_inside(parent, child)) return *known;
  if (!desktop.window_exists(child)) return false;
  std::set<Window> seen;
  for (auto at = desktop.parent_of(static_cast<Window>(child)); at && seen.insert(*at).second;
       at = desktop.parent_of(*at)) {
    if (*at == static_cast<Window>(parent)) return true;
  }
  return false;
}

bool set_layered_window_attributes(HWND hwnd, std::uint32_t, std::uint8_t alpha, std::uint32_t flags) {
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  if (!desktop.window_exists(hwnd)) return fail_with(ERROR_INVALID_WINDOW_HANDLE, false);
  const WindowValues* values = desktop.values_of(hwnd);
  if (!values || (values->ex_style & WS_EX_LAYERED) == 0) return fail_with(ERROR_INVALID_PARAMETER, false);
  if ((flags & LWA_ALPHA) != 0) {
    Display* d = desktop.display();
    // The compositor's opacity: 0xFFFFFFFF is opaque.
    unsigned long opacity = static_cast<unsigned long>(alpha) * 0x01010101ul;
    XChangeProperty(d, static_cast<Window>(hwnd), desktop.atom("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&opacity), 1);
    XSync(d, False);  // a window gone meanwhile answers here, not in the input loop
  }
  return true;
}

int message_box(HWND, const char16_t* text, const char16_t* caption, std::uint32_t type) {
  fw::message_box(from_wide_lossy(text ? text : u""), from_wide_lossy(caption ? caption : u""), type);
  return IDOK;
}

std::uint32_t format_message(std::uint32_t flags, HINSTANCE, std::uint32_t message_id, std::uint32_t,
                             char16_t* buffer, std::uint32_t size) {
  const auto* it = std::find_if(std::begin(kSystemMessages), std::end(kSystemMessages),
                                [&](const auto& entry) { return entry.first == message_id; });
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || it == std::end(kSystemMessages))
    return fail_with(ERROR_MR_MID_NOT_FOUND, 0u);
  const std::u16string_view text = it->second;
  if (buffer == nullptr || size <= text.size()) return fail_with(ERROR_INSUFFICIENT_BUFFER, 0u);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = u'\0';
  return static_cast<std::uint32_t>(text.size());
}

// ---------------------------------------------------------------------------
// Discord pipe: the client listens on discord-ipc-N in one folder, the first
// of XDG_RUNTIME_DIR, TMPDIR, TMP and TEMP that is set, else /tmp (sandboxed
// packages in their own folder below it). Only a socket of this user's own,
// with this user's process behind it, is taken: in a shared folder such as
// /tmp anyone may bind the name first. Sockets do not block; every wait on
// one ends at the caller's deadline.

namespace {

// An open pipe's socket, closed with its last user.
struct Socket {
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { ::close(fd); }
  int fd;
};

using Sockets = PipeTable<Socket>;

OsError os_error(std::uint32_t code) { return OsError::from_code(static_cast<std::int32_t>(code)); }

// The error of a failed read or write.
OsError transfer_error(int e) { return os_error(errno_to_code(e)); }

std::shared_ptr<Socket> socket_of(PipeHandle pipe) { return Sockets::instance().find(pipe); }

std::string discord_socket_folder() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  return "/tmp";
}

// Why the file at `path` is not this user's own socket, or nothing.
std::optional<std::uint32_t> not_own_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_to_code(errno);
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
  return std::nullopt;
}

bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == ::geteuid();
}

// Waits until the socket is ready for `events` (or has failed, which the
// next call reports); WAIT_TIMEOUT once the deadline has passed.
std::optional<OsError> wait_ready(int fd, short events, PipeDeadline deadline) {
  using namespace std::chrono;
  while (true) {
    const auto now = steady_clock::now();
    if (now >= deadline) return os_error(WAIT_TIMEOUT);
    const auto left = ceil<milliseconds>(deadline - now).count();
    pollfd one{fd, events, 0};
    const int ready = ::poll(&one, 1, static_cast<int>(std::min<decltype(left)>(left, 60'000)));
    if (ready > 0) return std::nullopt;
    if (ready < 0 && errno != EINTR) return transfer_error(errno);
  }
}

}  // namespace

std::expected<PipeHandle, OsError> open_discord_pipe(unsigned index) {
  if (index > 9) return std::unexpected(os_error(ERROR_INVALID_PARAMETER));
  const std::string folder = discord_socket_folder();
  const std::string name = "discord-ipc-" + std::to_string(index);
  // The error of the first name that is there at all.
  std::uint32_t first = ERROR_FILE_NOT_FOUND;
  auto failed = [&first](std::uint32_t code) {
    if (first == ERROR_FILE_NOT_FOUND) first = code;
  };
  for (const char* sub : {"", "app/com.discordapp.Discord/", "snap.discord/"}) {
    const std::string path = folder + "/" + sub + name;
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) continue;
    if (auto refused = not_own_socket(path)) {
      failed(*refused);
      continue;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(transfer_error(errno));
    // A full queue fails at once (EAGAIN): a busy pipe is passed over.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      failed(errno_to_code(errno));
      ::close(fd);
      continue;
    }
    if (!peer_is_this_user(fd)) {
      failed(ERROR_ACCESS_DENIED);
      ::close(fd);
      continue;
    }
    return Sockets::instance().add(fd);
  }
  return std::unexpected(os_error(first));
}

std::expected<std::size_t, OsError> read_pipe(PipeHandle pipe, std::span<std::byte> buffer, PipeDeadline deadline) {
  const auto socket = socket_of(pipe);
  if (!socket) return std::unexpected(os_error(ERROR_INVALID_HANDLE));
  while (true) {
    ssize_t n = ::recv(socket->fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return 0;  // broken by the other side
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(transfer_error(errno));
    if (auto failed = wait_ready(socket->fd, POLLIN, deadline)) return std::unexpected(*failed);
  }
}

std::expected<std::size_t, OsError> write_pipe(PipeHandle pipe, std::span<const std::byte> bytes,
                                               PipeDeadline deadline) {
  const auto socket = socket_of(pipe);
  if (!socket) return std::unexpected(os_error(ERROR_INVALID_HANDLE));
  while (true) {
    ssize_t n = ::send(socket->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(transfer_error(errno));
    if (auto failed = wait_ready(socket->fd, POLLOUT, deadline)) return std::unexpected(*failed);
  }
}

void close_pipe(PipeHandle pipe) {
  Sockets::instance().remove(pipe);
}

std::uint32_t get_current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

// The arguments of a Windows command-line text: blanks and tabs separate
// them outside quotes; 2n backslashes before a quote give n and open or close
// quoting, 2n+1 give n and a literal quote; "" inside quotes is a quote.
std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\') {
      std::size_t n = 0;
      while (i < text.size() && text[i] == '\\') ++n, ++i;
      if (i < text.size() && text[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2 == 1) {
          current += '"';
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      any = true;
    } else if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        current += '"';
        i += 2;
      } else {
        quoted = !quoted;
        ++i;
      }
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) args.push_back(std::move(current));
      current.clear();
      any = false;
      ++i;
    } else {
      current += c;
      any = true;
      ++i;
    }
  }
  if (any) args.push_back(std::move(current));
  return args;
}

}  // namespace

std::intptr_t shell_execute(HWND /*owner*/, const char16_t* /*verb*/, const char16_t* file, const char16_t* parameters,
                            const char16_t* /*directory*/, int /*show*/) {
  if (file == nullptr) return fail_with<std::intptr_t>(ERROR_FILE_NOT_FOUND, 2);
  const std::string program = from_wide_lossy(file);
  std::vector<std::string> args{program};
  if (parameters != nullptr)
    for (auto& a : split_command_line(from_wide_lossy(parameters))) args.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const bool has_path = program.find('/') != std::string::npos;
  const int rc = has_path ? ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
                          : ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail_with<std::intptr_t>(errno_to_code(rc), 2);
  return 42;
}

bool shell_starts_windows_programs() { return false; }

}  // namespace tessaryn::os
