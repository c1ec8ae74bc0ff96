/*
 * Turns a key's place and keysyms into a Windows virtual-key code with its extended flag. The
 * rules run in a fixed order: digit row by place, keypad by symbol and Num Lock, the US symbol of
 * the place for a group without Latin letters, the key's own first symbol, and the US symbol again
 * as a last resort. Layout symbols and US symbols go through the same switch, so both give a key
 * the same code. Nothing is kept between calls.
 */
#include "platform/linux/virtual_keys.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/os.h"

#include <X11/X.h>
#include <X11/keysym.h>

namespace tessaryn::linux_backend {
namespace {

using namespace tessaryn::os;

// What a US layout has on each key of the typing block, by XKB key name.
constexpr std::array<std::pair<std::string_view, unsigned long>, 47> kUsLayout = {{
    {"TLDE", XK_grave},      {"AE01", XK_1},          {"AE02", XK_2},        {"AE03", XK_3},
    {"AE04", XK_4},          {"AE05", XK_5},          {"AE06", XK_6},        {"AE07", XK_7},
    {"AE08", XK_8},          {"AE09", XK_9},          {"AE10", XK_0},        {"AE11", XK_minus},
    {"AE12", XK_equal},      {"AD01", XK_q},          {"AD02", XK_w},        {"AD03", XK_e},
    {"AD04", XK_r},          {"AD05", XK_t},          {"AD06", XK_y},        {"AD07", XK_u},
    {"AD08", XK_i},          {"AD09", XK_o},          {"AD10", XK_p},        {"AD11", XK_bracketleft},
    {"AD12", XK_bracketright}, {"BKSL", XK_backslash}, {"AC01", XK_a},       {"AC02", XK_s},
    {"AC03", XK_d},          {"AC04", XK_f},          {"AC05", XK_g},        {"AC06", XK_h},
    {"AC07", XK_j},          {"AC08", XK_k},          {"AC09", XK_l},        {"AC10", XK_semicolon},
    {"AC11", XK_apostrophe}, {"AB01", XK_z},          {"AB02", XK_x},        {"AB03", XK_c},
    {"AB04", XK_v},          {"AB05", XK_b},          {"AB06", XK_n},        {"AB07", XK_m},
    {"AB08", XK_comma},      {"AB09", XK_period},     {"AB10", XK_slash},
}};

// Gives NoSymbol for a place outside the typing block, such as "KP7"; virtual_key uses that to
// tell whether a key can be coded by place at all.
unsigned long us_symbol_at(std::string_view position) {
  const auto* it = std::find_if(kUsLayout.begin(), kUsLayout.end(), [&](const auto& e) { return e.first == position; });
  return it == kUsLayout.end() ? NoSymbol : it->second;
}

// Both cases fold to the ASCII capital, which is also the virtual-key code: XK_c gives 'A' + 2,
// 'C'. Accented and non-Latin letters give 0, which callers read as "no letter".
std::uint32_t latin_letter(unsigned long sym) {
  if (sym >= XK_a && sym <= XK_z) return static_cast<std::uint32_t>('A' + (sym - XK_a));
  if (sym >= XK_A && sym <= XK_Z) return static_cast<std::uint32_t>('A' + (sym - XK_A));
  return 0;
}

bool keypad_symbol(unsigned long sym) { return sym >= XK_KP_Space && sym <= XK_KP_Equal; }
bool keypad_digit(unsigned long sym) {
  return (sym >= XK_KP_0 && sym <= XK_KP_9) || sym == XK_KP_Decimal || sym == XK_KP_Separator;
}

// Navigation codes leave `extended` false here, while symbol_key sets it for the separate
// navigation keys; the flag alone tells the two Home keys apart.
VirtualKey keypad_key(unsigned long sym) {
  if (sym >= XK_KP_0 && sym <= XK_KP_9) return {VK_NUMPAD0 + static_cast<std::uint32_t>(sym - XK_KP_0)};
  switch (sym) {
    case XK_KP_Decimal: case XK_KP_Separator: return {VK_DECIMAL};
    case XK_KP_Home: return {VK_HOME};
    case XK_KP_End: return {VK_END};
    case XK_KP_Up: return {VK_UP};
    case XK_KP_Down: return {VK_DOWN};
    case XK_KP_Left: return {VK_LEFT};
    case XK_KP_Right: return {VK_RIGHT};
    case XK_KP_Prior: return {VK_PRIOR};
    case XK_KP_Next: return {VK_NEXT};
    case XK_KP_Begin: return {VK_CLEAR};
    case XK_KP_Insert: return {VK_INSERT};
    case XK_KP_Delete: return {VK_DELETE};
    case XK_KP_Multiply: return {VK_MULTIPLY};
    case XK_KP_Add: return {VK_ADD};
    case XK_KP_Subtract: return {VK_SUBTRACT};
    case XK_KP_Divide: return {VK_DIVIDE, true};
    // Shares VK_RETURN with the main Return key and differs only by the flag.
    case XK_KP_Enter: return {VK_RETURN, true};
    case XK_KP_Space: return {VK_SPACE};
    case XK_KP_Tab: return {VK_TAB};
    default: return {};
  }
}

// The code of a key by its symbol, for every symbol but the keypad's.
VirtualKey symbol_key(unsigned long sym) {
  if (std::uint32_t letter = latin_letter(sym)) return {letter};
  if (sym >= XK_0 && sym <= XK_9) return {static_cast<std::uint32_t>('0' + (sym - XK_0))};
  // The F keysyms and codes both run without gaps, so an offset is enough: XK_F5 gives VK_F1 + 4.
  if (sym >= XK_F1 && sym <= XK_F24) return {VK_F1 + static_cast<std::uint32_t>(sym - XK_F1)};
  switch (sym) {
    case XK_BackSpace: return {VK_BACK};
    case XK_Tab: case XK_ISO_Left_Tab: return {VK_TAB};
    case XK_Return: return {VK_RETURN};
    case XK_Pause: return {VK_PAUSE};
    case XK_Caps_Lock: return {VK_CAPITAL};
    case XK_Escape: return {VK_ESCAPE};
    case XK_space: return {VK_SPACE};
    case XK_Prior: return {VK_PRIOR, true};
    case XK_Next: return {VK_NEXT, true};
    case XK_End: return {VK_END, true};
    case XK_Home: return {VK_HOME, true};
    case XK_Left: return {VK_LEFT, true};
    case XK_Up: return {VK_UP, true};
    case XK_Right: return {VK_RIGHT, true};
    case XK_Down: return {VK_DOWN, true};
    case XK_Insert: return {VK_INSERT, true};
    case XK_Delete: return {VK_DELETE, true};
    case XK_Scroll_Lock: return {VK_SCROLL};
    case XK_Shift_L: return {VK_LSHIFT};
    case XK_Shift_R: return {VK_RSHIFT};
    case XK_Control_L: return {VK_LCONTROL};
    case XK_Control_R: return {VK_RCONTROL, true};
    case XK_Alt_L: case XK_Meta_L: return {VK_LMENU};
    case XK_Alt_R: case XK_Meta_R: case XK_ISO_Level3_Shift: return {VK_RMENU, true};
    // A dead grave is coded by symbol wherever it sits; other dead keys have no case here and fall
    // back to their place.
    case XK_grave: case XK_asciitilde: case XK_dead_grave: return {VK_OEM_3};
    case XK_bracketleft: case XK_braceleft: return {VK_OEM_4};
    case XK_backslash: case XK_bar: return {VK_OEM_5};
    case XK_bracketright: case XK_braceright: return {VK_OEM_6};
    case XK_semicolon: case XK_colon: return {VK_OEM_1};
    case XK_equal: case XK_plus: return {VK_OEM_PLUS};
    case XK_comma: case XK_less: return {VK_OEM_COMMA};
    case XK_minus: case XK_underscore: return {VK_OEM_MINUS};
    case XK_period: case XK_greater: return {VK_OEM_PERIOD};
    case XK_slash: case XK_question: return {VK_OEM_2};
    case XK_apostrophe: case XK_quotedbl: return {VK_OEM_7};
    case XK_Num_Lock: return {VK_NUMLOCK, true};
    case XK_Print: return {VK_SNAPSHOT};
    case XK_Super_L: return {VK_LWIN, true};
    case XK_Super_R: return {VK_RWIN, true};
    case XK_Menu: return {VK_APPS, true};
    default: return {};
  }
}

}  // namespace

// Both tests matter: AZERTY's M stands where a US layout has a semicolon, so it does not count,
// and a Cyrillic letter in A's place fails the second test.
bool latin_letter_key(const KeyOnLayout& key) {
  return latin_letter(us_symbol_at(key.position)) != 0 && !key.symbols.empty() && latin_letter(key.symbols[0]) != 0;
}

VirtualKey virtual_key(const KeyOnLayout& key) {
  const unsigned long us = us_symbol_at(key.position);
  // Must come before any symbol rule: AZERTY has a quotation mark on the first level of AE03,
  // which symbol_key would turn into VK_OEM_7 instead of '3'.
  if (us >= XK_0 && us <= XK_9) return {static_cast<std::uint32_t>('0' + (us - XK_0))};  // the digit row
  const unsigned long first = key.symbols.empty() ? NoSymbol : key.symbols[0];
  if (keypad_symbol(first)) {
    // Level 1 is the navigation key, level 2 the digit: Num Lock picks.
    if (key.num_lock && key.symbols.size() > 1 && keypad_digit(key.symbols[1])) return keypad_key(key.symbols[1]);
    // Reached with Num Lock off, and for operators, whose second level is no digit. A keypad
    // symbol without a code ends here with 0, not with a fallback.
    return keypad_key(first);
  }
  // Keys outside the typing block (arrows, Return, F keys) have no US symbol and go on by their
  // own symbol, even in a Cyrillic group.
  if (!key.latin_group && us != NoSymbol) return symbol_key(us);
  if (VirtualKey by_symbol = symbol_key(first); by_symbol.code != 0) return by_symbol;
  // A German a-umlaut at AC11 has no code of its own, so the US apostrophe there gives VK_OEM_7.
  // With no US symbol either, the code stays 0.
  return symbol_key(us);
}

}  // namespace tessaryn::linux_backend
