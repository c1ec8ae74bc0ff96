// The two binding commands: the push-to-talk key or mouse button, and the
// three overlay toggle keys. Either may be called on any thread; each stores
// the new binding in the hook state, has the main thread install what it needs
// and waits for that answer, which is the command's answer. On the main thread
// the installation runs inline.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "framework/app.h"
#include "input/hook_install.h"

namespace tessaryn::input {

// The push-to-talk mouse mode of a mouse-button name ("middle", "mouse4",
// "back", "forward", ...), after trimming and ASCII lower-casing; none for
// any other name.
std::optional<std::uint32_t> ptt_mouse_mode_of_name(std::string_view key);

// Binds push-to-talk to `key`: a mouse-button name binds that button, any
// other name its virtual-key code, and a name without a code Caps Lock.
// Errors: "run_on_main_thread: " and the framework's text when the event loop
// is gone, "PTT hook install channel closed" when the installation was
// dropped unrun, or the installation's own error text.
InstallAnswer sync_radio_ptt_key(const fw::AppHandle& app, std::string_view key);

// Binds the MDT device, radio and phone overlay toggle keys; a name without a
// code turns that toggle off. Every call clears the three pressed flags and
// makes sure the keyboard hook is in place. Errors: "run_on_main_thread: "
// and the framework's text, "overlay hook install channel closed", or the
// keyboard hook's error text.
InstallAnswer sync_overlay_toggle_keys(const fw::AppHandle& app, std::string_view mdt_key,
                                       std::string_view radio_key, std::string_view phone_key);

}  // namespace tessaryn::input
