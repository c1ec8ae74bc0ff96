// Whether the game's window is in front: the foreground window's title,
// lower-cased, contains "roblox". Reads the desktop afresh on every call and
// keeps nothing; safe on any thread.
#pragma once

namespace tessaryn::input {

// False when no window is in front or its title is empty or unreadable.
bool is_roblox_foreground();

}  // namespace tessaryn::input
