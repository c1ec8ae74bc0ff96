// Input for the end-to-end tests, sent to the X server the way a keyboard and
// a mouse send it (XTest, by keycode, whatever the layout puts on a key), and
// another client that holds grabs and takes clicks.
#pragma once

#include <string>
#include <string_view>

namespace tessaryn::e2e {

class FakeInput {
 public:
  FakeInput();  // on the display named by $DISPLAY
  ~FakeInput();
  FakeInput(const FakeInput&) = delete;
  FakeInput& operator=(const FakeInput&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The keycode of the key at an XKB place ("AE01": the digit row's 1,
  // "AC01": where a US layout has A, "KP1": the keypad's 1); 0 if none.
  unsigned int keycode(std::string_view place);
  void key(unsigned int keycode, bool down);
  void tap(std::string_view place);  // press and release
  void button(unsigned int number, bool down);
  void move_to(int x, int y);
  // Locks the keyboard's group (the second layout of "fr,ru" is group 1).
  bool lock_group(unsigned int group);

 private:
  void* display_ = nullptr;
};

// Loads a keyboard layout: `setxkbmap <arguments>`. The server keeps it while
// any client (the test's own) stays connected.
bool set_keyboard_layout(const std::string& arguments);

// A top-level window of another client that takes clicks: each press on it
// holds the pointer (an implicit grab) until its release.
class OtherClient {
 public:
  OtherClient(const std::string& title, int x, int y, int width, int height);
  ~OtherClient();
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  bool ok() const { return display_ != nullptr; }
  unsigned long window() const { return window_; }
  // Active grabs, as a full-screen game or an open menu holds them.
  bool grab_keyboard();
  bool grab_pointer();
  void ungrab();
  void focus();  // gives the window the input focus: it is in front
  void set_title(const std::string& title);  // its _NET_WM_NAME
  // Whether a button release has reached the window since the last call.
  bool had_release();

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace tessaryn::e2e
