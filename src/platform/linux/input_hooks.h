// Low-level keyboard and mouse hooks and raw mouse input, fed from XInput2
// raw events on the root window, read on the GLib main loop (the main
// thread). X11 cannot swallow an event, so a hook's return value only ends
// its chain. Keys get their virtual-key codes by place and layout as Windows
// gives them (virtual_keys.h), from the keymap and XKB state the connection
// follows. Raw mouse input reaches the window procedure kept for its target
// window (window_values.h) as WM_INPUT. State under the desktop's lock
// (os_desktop.h); hooks and window procedures run without it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/linux/virtual_keys.h"
#include "platform/os.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace tessaryn::os::linux_facade {

class Desktop;

// Names WM_INPUT's handle while the report is being handled.
inline constexpr HRAWINPUT kCurrentReport = 0x52415721;

struct Hook {
  HHOOK handle;
  int id;
  HOOKPROC proc;
};

class InputHooks {
 public:
  explicit InputHooks(Desktop& desktop) : desktop_(desktop) {}

  // Starts reading raw input on the main loop (once; called on the main thread).
  bool listen();
  bool listening() const { return listening_; }
  // Whether an event of this type is the keyboard's (XKB), read with the input.
  bool keyboard_event(int type) const { return type == xkb_event_; }

  std::vector<Hook> hooks;  // newest first
  HHOOK next_hook = 0x1000;

  // Keeps a raw-input registration, replacing one for the same device.
  void keep_registration(const RAWINPUTDEVICE& d);
  // Whether a registration sends raw input to `w`.
  bool targets(Window w) const;
  // The window has been destroyed: the raw input sent to it goes.
  void forget(Window w);

  // The report WM_INPUT names while it is handled.
  RAWINPUT current_report{};
  bool report_live = false;

 private:
  struct Pending {
    int type;
    unsigned int detail;
    unsigned long time;
    linux_backend::VirtualKey key;  // for key events
  };

  void pump();
  void follow_keyboard(const XkbEvent& event);
  void load_keymap(Display* d);
  std::string_view key_name(unsigned int kc) const;
  linux_backend::VirtualKey key_code(Display* d, unsigned int kc, bool up);
  void deliver(const Pending& event);
  void mouse_event(unsigned int button, bool up, std::uint32_t time);
  template <class Record>
  void run_chain(int id, WPARAM wparam, Record* record);
  void raw_mouse(std::uint16_t button_flags);

  Desktop& desktop_;
  std::vector<RAWINPUTDEVICE> registrations_;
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
  std::array<linux_backend::VirtualKey, 256> held_{};  // by keycode: the code each held key went down with
};

}  // namespace tessaryn::os::linux_facade
