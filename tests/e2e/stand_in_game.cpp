// A stand-in for the game: a plain X client titled "Roblox", painted in one
// colour, that asks the window manager for fullscreen, takes the focus and
// writes every button press it receives to standard output, one line each
// ("press <button> <x> <y>", the place on the screen), every key press it
// receives ("key <keycode>"), and each time it gains or loses the focus
// ("focus in", "focus out"), flushed at once.
// Usage: stand_in_game [RRGGBB]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

void send_state(Display* display, Window window, const char* state, long action) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = action;  // 1: add
  event.xclient.data.l[1] = static_cast<long>(XInternAtom(display, state, False));
  event.xclient.data.l[3] = 1;  // a normal application
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

void activate(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // as a pager would: the user asked for it
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long colour = argc > 1 ? std::strtoul(argv[1], nullptr, 16) : 0x20C040;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "stand_in_game: no display\n");
    return 1;
  }
  int screen = DefaultScreen(display);
  int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = colour;
  attributes.event_mask = ButtonPressMask | KeyPressMask | FocusChangeMask | StructureNotifyMask | ExposureMask;
  Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  XStoreName(display, window, "Roblox");
  const char* title = "Roblox";
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::strlen(title)));
  XClassHint class_hint{const_cast<char*>("RobloxPlayerBeta.exe"), const_cast<char*>("RobloxPlayerBeta.exe")};
  XSetClassHint(display, window, &class_hint);
  XWMHints wm_hints{};
  wm_hints.flags = InputHint;
  wm_hints.input = True;
  XSetWMHints(display, window, &wm_hints);
  Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&fullscreen), 1);
  long pid = static_cast<long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(display, window);
  XFlush(display);

  bool mapped = false;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case MapNotify:
        if (!mapped) {
          mapped = true;
          send_state(display, window, "_NET_WM_STATE_FULLSCREEN", 1);
          activate(display, window);
          XSetInputFocus(display, window, RevertToParent, CurrentTime);
          std::printf("mapped\n");
          std::fflush(stdout);
        }
        break;
      case ButtonPress:
        std::printf("press %u %d %d\n", event.xbutton.button, event.xbutton.x_root, event.xbutton.y_root);
        std::fflush(stdout);
        break;
      case KeyPress:
        std::printf("key %u\n", event.xkey.keycode);
        std::fflush(stdout);
        break;
      case FocusIn:
      case FocusOut:
        // A grab (a window manager's key binding, a menu) and the pointer's
        // own focus leave the focus where it is.
        if (event.xfocus.mode != NotifyNormal && event.xfocus.mode != NotifyWhileGrabbed) break;
        if (event.xfocus.detail == NotifyPointer || event.xfocus.detail == NotifyInferior) break;
        std::printf(event.type == FocusIn ? "focus in\n" : "focus out\n");
        std::fflush(stdout);
        break;
      default: break;
    }
  }
}
