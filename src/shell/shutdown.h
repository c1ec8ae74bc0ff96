// The main window's event handler and the program's orderly shutdown.
#pragma once

#include <chrono>

#include "framework/app.h"
#include "framework/window.h"

namespace tessaryn::shell {

// Focus lost: note the time and tell the page to stop transmitting. Focus
// regained 60 s or more after the last loss: ask the page to recover its
// session. Close requested: hold the window and shut down, once.
void on_main_window_event(const fw::AppHandle& app, const fw::WebviewWindow& window, const fw::WindowEvent& event);

// Runs once per process: hides four HUD strips, destroys every window and asks
// the event loop to exit with 0.
void shutdown_app(const fw::AppHandle& app);

// The wall clock the focus rule reads; tests replace it.
using WallClock = std::chrono::system_clock::time_point (*)();
void set_focus_wall_clock(WallClock clock);

}  // namespace tessaryn::shell
