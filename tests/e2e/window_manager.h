// A real window manager on the tests' display, started as the test's child
// with a session bus of its own, ready once it has announced itself on the
// root window.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace tessaryn::e2e {

// A window manager the build found: its short name and its program.
struct WindowManagerProgram {
  std::string name;
  std::string path;
};
inline void PrintTo(const WindowManagerProgram& wm, std::ostream* out) { *out << wm.name; }

// The window managers the build found (TESSARYN_E2E_WINDOW_MANAGERS: "name=path,...").
std::vector<WindowManagerProgram> installed_window_managers();

class WindowManager {
 public:
  // Starts `program` on $DISPLAY with its files in `home` and waits until it
  // manages the screen.
  static std::optional<WindowManager> start(const WindowManagerProgram& program, const TempHome& home,
                                            std::string* error);
  const std::string& name() const { return name_; }
  bool running() { return wm_.running(); }

 private:
  std::string name_;
  Child bus_;
  Child wm_;  // ended before the bus it talks to
};

}  // namespace tessaryn::e2e
