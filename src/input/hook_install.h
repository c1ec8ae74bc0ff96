// Puts the input hooks in place, on the main thread only: the low-level
// keyboard hook (push-to-talk and the overlay toggle keys) and, for
// push-to-talk, the low-level mouse hook and, while a mouse button is bound,
// the main window's subclass and its raw mouse input registration. Each piece
// is installed at most once per process and never removed; a call installs
// only what is still missing.
#pragma once

#include <expected>
#include <string>

#include "framework/app.h"

namespace tessaryn::input {

// Success, or an error text naming what failed.
using InstallAnswer = std::expected<void, std::string>;

// Installs the WH_KEYBOARD_LL hook unless it is already in place. Error:
// "SetWindowsHookExW(WH_KEYBOARD_LL) failed: " and the OS error's debug form.
InstallAnswer install_keyboard_hook();

// Stores the main window's handle, then installs the keyboard hook, the
// WH_MOUSE_LL hook and, when a mouse button is bound, the subclass and the
// raw-input registration, in that order; the first failure ends the call and
// keeps what was done before it. Errors: "no webview window 'main'", the
// framework's text for a handle query that failed, or
// "SetWindowsHookExW(WH_KEYBOARD_LL) failed: ", "SetWindowsHookExW(WH_MOUSE_LL) failed: ",
// "SetWindowLongPtrW(GWLP_WNDPROC) failed: ", "RegisterRawInputDevices failed: ",
// each followed by the OS error's debug form.
InstallAnswer install_ptt_hooks(const fw::AppHandle& app);

}  // namespace tessaryn::input
