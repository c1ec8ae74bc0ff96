/*
 * Drives the server as input hardware would and plays a rival client next to the program under
 * test. FakeInput turns an XKB place into a keycode and injects key, button and motion events
 * through XTest; OtherClient owns a window on its own connection and uses it for grabs, focus and
 * clicks. Both end their requests with XSync, so events and grabs reach the server in the order
 * the test makes them. Handling by the receiving program may still come later, and tests have to
 * wait for that.
 */
#include "e2e/x11_input.h"

#include <cstdlib>
#include <cstring>

// Last: X11's macros.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tessaryn::e2e {
namespace {

::Display* x(void* handle) { return static_cast<::Display*>(handle); }

}  // namespace

FakeInput::FakeInput() : display_(XOpenDisplay(nullptr)) {}

FakeInput::~FakeInput() {
  if (display_) XCloseDisplay(x(display_));
}

unsigned int FakeInput::keycode(std::string_view place) {
  if (!display_) return 0;
  // Asking for no map parts yields a bare description with the keycode range; XkbGetNames then
  // fills in the key names the loop needs.
  XkbDescPtr keymap = XkbGetMap(x(display_), 0, XkbUseCoreKbd);
  unsigned int found = 0;
  if (keymap && XkbGetNames(x(display_), XkbKeyNamesMask, keymap) == Success) {
    for (int kc = keymap->min_key_code; kc <= keymap->max_key_code && found == 0; ++kc) {
      const char* name = keymap->names->keys[kc].name;
      // A name that fills all four bytes, such as AE01, has no terminating NUL, while KP1 has one.
      // strnlen bounds both cases.
      if (std::string_view(name, strnlen(name, XkbKeyNameLength)) == place) found = static_cast<unsigned int>(kc);
    }
  }
  if (keymap) XkbFreeKeyboard(keymap, 0, True);
  return found;
}

void FakeInput::key(unsigned int keycode, bool down) {
  // Keycode 0 is what keycode() returns for an unknown place, so tapping such a place does
  // nothing.
  if (!display_ || keycode == 0) return;
  XTestFakeKeyEvent(x(display_), keycode, down, CurrentTime);
  XSync(x(display_), False);
}

void FakeInput::tap(std::string_view place) {
  const unsigned int kc = keycode(place);
  key(kc, true);
  key(kc, false);
}

void FakeInput::button(unsigned int number, bool down) {
  if (!display_) return;
  XTestFakeButtonEvent(x(display_), number, down, CurrentTime);
  XSync(x(display_), False);
}

void FakeInput::move_to(int to_x, int to_y) {
  if (!display_) return;
  // Screen -1 means the screen the pointer is on; the coordinates are absolute within it.
  XTestFakeMotionEvent(x(display_), -1, to_x, to_y, CurrentTime);
  XSync(x(display_), False);
}

bool FakeInput::lock_group(unsigned int group) {
  if (!display_ || !XkbLockGroup(x(display_), XkbUseCoreKbd, group)) return false;
  XSync(x(display_), False);
  return true;
}

bool set_keyboard_layout(const std::string& arguments) {
  // The shell splits the text into words, so it may hold several options. An exit status of 0
  // counts as success.
  return std::system(("setxkbmap " + arguments).c_str()) == 0;
}

OtherClient::OtherClient(const std::string& title, int left, int top, int width, int height)
    : display_(XOpenDisplay(nullptr)) {
  if (!display_) return;
  ::Display* d = x(display_);
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), left, top, static_cast<unsigned int>(width),
                                static_cast<unsigned int>(height), 0, 0, 0);
  // Asking for presses is what gives this client the implicit pointer grab on a click; releases
  // are needed by had_release.
  XSelectInput(d, window_, ButtonPressMask | ButtonReleaseMask);
  XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XMapWindow(d, window_);
  XSync(d, False);
}

OtherClient::~OtherClient() {
  // Closing the connection also destroys the window and drops grabs still held.
  if (display_) XCloseDisplay(x(display_));
}

bool OtherClient::grab_keyboard() {
  if (!display_) return false;
  // Fails if another client holds the keyboard or the window is not viewable. With owner_events
  // False, key events are reported to window_ while the grab lasts.
  const bool ok = XGrabKeyboard(x(display_), window_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
  XSync(x(display_), False);
  return ok;
}

bool OtherClient::grab_pointer() {
  if (!display_) return false;
  const bool ok = XGrabPointer(x(display_), window_, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
                               GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
  XSync(x(display_), False);
  return ok;
}

void OtherClient::ungrab() {
  if (!display_) return;
  // Releasing a grab this client does not hold has no effect, so one call serves after either grab
  // or both.
  XUngrabKeyboard(x(display_), CurrentTime);
  XUngrabPointer(x(display_), CurrentTime);
  XSync(x(display_), False);
}

void OtherClient::focus() {
  if (!display_) return;
  XSetInputFocus(x(display_), window_, RevertToParent, CurrentTime);
  XSync(x(display_), False);
}

void OtherClient::set_title(const std::string& title) {
  if (!display_) return;
  ::Display* d = x(display_);
  XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XSync(d, False);
}

bool OtherClient::had_release() {
  if (!display_) return false;
  // Brings in events the server has already sent. The loop then removes each queued release, so
  // the next call reports newer ones alone; presses stay in the queue.
  XSync(x(display_), False);
  bool seen = false;
  XEvent event;
  while (XCheckTypedWindowEvent(x(display_), window_, ButtonRelease, &event)) seen = true;
  return seen;
}

}  // namespace tessaryn::e2e
