// Virtual-key codes for X11 keys, given as Windows gives them: by the key's
// place on the keyboard where Windows does so, not by the symbol the current
// layout happens to print. Pure: a key's description in, a code out, so the
// rules can be tested without an X server.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tessaryn::linux_backend {

// One key as the keymap describes it.
struct KeyOnLayout {
  // The key's XKB name, which names its place: "AE01" is the digit row's 1,
  // "AC01" the key where a US layout has A, "KP7" the keypad's 7.
  std::string_view position;
  // The keysyms the active group puts on the key, by shift level (level 1
  // first). Empty when the group gives the key nothing.
  std::span<const unsigned long> symbols;
  bool num_lock = false;
  // Whether the active group is a Latin one: it puts a Latin letter on some
  // key where a US layout has a letter (see latin_letter_key).
  bool latin_group = true;
};

struct VirtualKey {
  std::uint32_t code = 0;  // 0: no virtual key
  bool extended = false;   // LLKHF_EXTENDED: the key is one of the E0-prefixed ones
  friend bool operator==(const VirtualKey&, const VirtualKey&) = default;
};

// - The digit row gives 48–57 by place on every layout.
// - Keypad keys follow Num Lock: off, the navigation keys (VK_END, the
//   arrows, VK_CLEAR for 5 …); on, VK_NUMPAD0–9 and VK_DECIMAL. The operators
//   give their own codes either way.
// - In a Latin group a key with a Latin letter on it gives that letter's
//   capital ('A'–'Z'), so AZERTY's Q key (where a US layout has A) gives 'Q';
//   other symbols give their code as on Windows (named keys, punctuation); a
//   key whose symbol has none (a dead key, an accented letter) gives the code
//   of what a US layout has in its place.
// - In a group without Latin letters (Cyrillic, Greek) every key of the
//   typing block gives the code of what a US layout has in its place.
VirtualKey virtual_key(const KeyOnLayout& key);

// Whether the key stands where a US layout has a letter and carries a Latin
// letter on its first level.
bool latin_letter_key(const KeyOnLayout& key);

}  // namespace tessaryn::linux_backend
