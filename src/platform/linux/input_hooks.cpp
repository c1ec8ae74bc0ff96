// The low-level hooks and raw mouse input fed from XInput2 (input_hooks.h),
// and the facade calls that install and read them: set_windows_hook_ex,
// unhook_windows_hook_ex, call_next_hook_ex, register_raw_input_devices and
// get_raw_input_data.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <glib.h>

#include "base/log.h"
#include "framework/backend.h"
#include "platform/linux/virtual_keys.h"
#include "platform/linux/os_desktop.h"

#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace tessaryn::os {
namespace linux_facade {
namespace {

using linux_backend::KeyOnLayout;
using linux_backend::VirtualKey;
using linux_backend::latin_letter_key;
using linux_backend::virtual_key;
static_assert(std::is_same_v<KeySym, unsigned long>, "keysyms cross to the key rules as unsigned long");

// One run of a hook chain on this thread.
struct ChainFrame {
  std::vector<Hook> chain;
  std::size_t index = 0;
};
thread_local std::vector<ChainFrame*> t_frames;

struct XSource {
  GSource source;
  gpointer tag;
};

}  // namespace

bool InputHooks::listen() {
  if (listening_) return true;
  Display* d = desktop_.display();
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
        fw::main_boundary([] { Desktop::get().input.pump(); });
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr, nullptr};
  GSource* source = g_source_new(&funcs, sizeof(XSource));
  reinterpret_cast<XSource*>(source)->tag = g_source_add_unix_fd(source, ConnectionNumber(d), G_IO_IN);
  // Keys before everything else the loop has ready: a push-to-talk edge
  // never waits behind queued window work, page answers or redraws.
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  listening_ = true;
  return true;
}

// Reads what arrived under the lock, then runs the hooks without it: a hook
// may call back into the facade. Keymap and layout changes are followed in
// the order they arrived among the keys.
void InputHooks::pump() {
  std::vector<Pending> events;
  {
    std::lock_guard lock(desktop_.mu);
    Display* d = desktop_.display();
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
        desktop_.plain_event(ev);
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
    fw::main_boundary([&] { deliver(event); });
  }
}

void InputHooks::follow_keyboard(const XkbEvent& event) {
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
void InputHooks::load_keymap(Display* d) {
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

std::string_view InputHooks::key_name(unsigned int kc) const {
  if (!keymap_->names || !keymap_->names->keys) return {};
  const char* name = keymap_->names->keys[kc].name;
  return {name, strnlen(name, XkbKeyNameLength)};
}

// A key's code as the current layout gives it. A release gives what its
// press gave, so that a layout or Num Lock change while a key is held
// cannot leave that key held.
VirtualKey InputHooks::key_code(Display* d, unsigned int kc, bool up) {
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

void InputHooks::deliver(const Pending& event) {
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

void InputHooks::mouse_event(unsigned int button, bool up, std::uint32_t time) {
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
    std::lock_guard lock(desktop_.mu);
    if (Display* d = desktop_.display()) {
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
void InputHooks::run_chain(int id, WPARAM wparam, Record* record) {
  ChainFrame frame;
  {
    std::lock_guard lock(desktop_.mu);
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
void InputHooks::raw_mouse(std::uint16_t button_flags) {
  std::vector<std::pair<HWND, WNDPROC>> targets;
  HWND front = get_foreground_window();
  {
    std::lock_guard lock(desktop_.mu);
    for (const auto& r : registrations_) {
      if (r.usUsagePage != HID_USAGE_PAGE_GENERIC || r.usUsage != HID_USAGE_GENERIC_MOUSE || r.hwndTarget == 0)
        continue;
      bool background = r.hwndTarget != front;
      if (background && (r.dwFlags & RIDEV_INPUTSINK) == 0) continue;
      targets.emplace_back(r.hwndTarget, desktop_.values.proc_of(r.hwndTarget));
    }
  }
  for (auto [hwnd, proc] : targets) {
    WPARAM where = hwnd == front ? RIM_INPUT : RIM_INPUTSINK;
    {
      std::lock_guard lock(desktop_.mu);
      current_report = RAWINPUT{};
      current_report.header.dwType = RIM_TYPEMOUSE;
      current_report.header.dwSize = sizeof(RAWINPUTHEADER) + sizeof(RAWMOUSE);
      current_report.header.wParam = where;
      current_report.data.mouse.usButtonFlags = button_flags;
      report_live = true;
    }
    proc(hwnd, WM_INPUT, where, static_cast<LPARAM>(kCurrentReport));
    std::lock_guard lock(desktop_.mu);
    report_live = false;
  }
}

void InputHooks::keep_registration(const RAWINPUTDEVICE& d) {
  std::erase_if(registrations_,
                [&](const RAWINPUTDEVICE& r) { return r.usUsagePage == d.usUsagePage && r.usUsage == d.usUsage; });
  registrations_.push_back(d);
  if (d.hwndTarget != 0) desktop_.select_events(static_cast<Window>(d.hwndTarget));
}

bool InputHooks::targets(Window w) const {
  return std::ranges::any_of(registrations_, [&](const RAWINPUTDEVICE& r) { return r.hwndTarget == w; });
}

void InputHooks::forget(Window w) {
  std::erase_if(registrations_, [&](const RAWINPUTDEVICE& r) { return r.hwndTarget == w; });
}

}  // namespace linux_facade

using linux_facade::ChainFrame;
using linux_facade::Desktop;
using linux_facade::Hook;
using linux_facade::fail_with;
using linux_facade::kCurrentReport;
using linux_facade::t_frames;

HHOOK set_windows_hook_ex(int id, HOOKPROC proc, HINSTANCE module, std::uint32_t thread_id) {
  if (id != WH_KEYBOARD_LL && id != WH_MOUSE_LL) return fail_with<HHOOK>(ERROR_INVALID_HOOK_FILTER, 0);
  if (proc == nullptr) return fail_with<HHOOK>(ERROR_INVALID_FILTER_PROC, 0);
  if (thread_id != 0) return fail_with<HHOOK>(ERROR_GLOBAL_ONLY_HOOK, 0);
  if (module == 0) return fail_with<HHOOK>(ERROR_HOOK_NEEDS_HMOD, 0);
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  if (!desktop.input.listen()) return fail_with<HHOOK>(ERROR_ACCESS_DENIED, 0);  // no display or no XInput2
  HHOOK handle = desktop.input.next_hook;
  desktop.input.next_hook += 0x10;
  desktop.input.hooks.push_front(Hook{handle, id, proc});
  return handle;
}

bool unhook_windows_hook_ex(HHOOK hook) {
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  auto it = std::find_if(desktop.input.hooks.begin(), desktop.input.hooks.end(), [&](const Hook& h) { return h.handle == hook; });
  if (it == desktop.input.hooks.end()) return fail_with(ERROR_INVALID_HOOK_HANDLE, false);
  desktop.input.hooks.erase(it);
  return true;
}

LRESULT call_next_hook_ex(HHOOK, int code, WPARAM wparam, LPARAM lparam) {
  if (t_frames.empty()) return 0;
  ChainFrame& frame = *t_frames.back();
  if (++frame.index >= frame.chain.size()) return 0;
  return frame.chain[frame.index].proc(code, wparam, lparam);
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
  if (!desktop.input.listen()) return fail_with(ERROR_ACCESS_DENIED, false);
  desktop.take_plain_events();  // the news of earlier windows' ends, before ids are registered anew
  for (std::uint32_t i = 0; i < count; ++i) desktop.input.keep_registration(devices[i]);
  return true;
}

std::uint32_t get_raw_input_data(HRAWINPUT input, std::uint32_t command, void* data, std::uint32_t* size,
                                 std::uint32_t header_size) {
  if (size == nullptr || header_size != sizeof(RAWINPUTHEADER) || (command != RID_HEADER && command != RID_INPUT))
    return fail_with(ERROR_INVALID_PARAMETER, RAW_INPUT_ERROR);
  Desktop& desktop = Desktop::get();
  auto lock = desktop.lock();
  if (input != kCurrentReport || !desktop.input.report_live) return fail_with(ERROR_INVALID_HANDLE, RAW_INPUT_ERROR);
  const auto need = static_cast<std::uint32_t>(command == RID_HEADER ? sizeof(RAWINPUTHEADER)
                                                                      : desktop.input.current_report.header.dwSize);
  if (data == nullptr) {
    *size = need;
    return 0;
  }
  if (*size < need) return fail_with(ERROR_INSUFFICIENT_BUFFER, RAW_INPUT_ERROR);
  std::memcpy(data, &desktop.input.current_report, need);
  return need;
}

}  // namespace tessaryn::os
