// Virtual-key codes of X11 keys by place and layout, as Windows gives them.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "platform/linux/virtual_keys.h"
#include "platform/os.h"

#include <X11/keysym.h>

namespace tessaryn::linux_backend {
namespace {

using namespace tessaryn::os;

// One key as X11 describes it: its place on the keyboard, the symbols it carries with the
// unshifted one first, and the code expected for it. The layout name serves only the failure trace
// and never reaches the code under test.
struct Case {
  const char* layout;
  const char* position;
  std::vector<unsigned long> symbols;
  VirtualKey expected;
  // Last and with a default, so that rows which do not depend on Num Lock can leave it out.
  bool num_lock = false;
};

// latin_group is one value for the whole table, because it describes the active layout group and
// not a single key.
void expect_codes(std::span<const Case> cases, bool latin_group) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.position + (latin_group ? "" : " (no Latin letters)"));
    EXPECT_EQ(virtual_key({c.position, c.symbols, c.num_lock, latin_group}), c.expected);
  }
}

// Three rules meet here. Digits go by place, so the French AE01 gives '1' although it shows an
// ampersand. Letters go by symbol, so the French AC10 gives 'M' where a US keyboard has the
// semicolon. Punctuation goes by symbol if that has a code, as with the comma on AB07, and
// otherwise falls back to the US key at that place. A key with neither a known place nor symbols
// gives an empty result.
TEST(VirtualKeys, ByPlaceOnEveryLayout) {
  const Case cases[] = {
      // US: letters, digits, named keys, punctuation.
      {"us", "AC01", {XK_a, XK_A}, {'A'}},
      {"us", "AE01", {XK_1, XK_exclam}, {'1'}},
      {"us", "AE10", {XK_0, XK_parenright}, {'0'}},
      {"us", "TLDE", {XK_grave, XK_asciitilde}, {VK_OEM_3}},
      {"us", "AD11", {XK_bracketleft, XK_braceleft}, {VK_OEM_4}},
      {"us", "BKSL", {XK_backslash, XK_bar}, {VK_OEM_5}},
      {"us", "FK05", {XK_F5}, {VK_F1 + 4}},
      {"us", "ESC", {XK_Escape}, {VK_ESCAPE}},
      {"us", "SPCE", {XK_space}, {VK_SPACE}},
      {"us", "HOME", {XK_Home}, {VK_HOME, true}},
      {"us", "LEFT", {XK_Left}, {VK_LEFT, true}},
      {"us", "LALT", {XK_Alt_L, XK_Meta_L}, {VK_LMENU}},
      {"us", "RALT", {XK_Alt_R, XK_Meta_R}, {VK_RMENU, true}},
      {"us", "LFSH", {XK_Shift_L}, {VK_LSHIFT}},
      {"us", "RCTL", {XK_Control_R}, {VK_RCONTROL, true}},
      {"us", "I120", {}, {}},
      // French AZERTY: the digit row by place, letters by what the key shows.
      {"fr", "AE01", {XK_ampersand, XK_1}, {'1'}},
      {"fr", "AE02", {XK_eacute, XK_2}, {'2'}},
      {"fr", "AE10", {XK_agrave, XK_0}, {'0'}},
      {"fr", "AC01", {XK_q, XK_Q}, {'Q'}},
      {"fr", "AD01", {XK_a, XK_A}, {'A'}},
      {"fr", "AB01", {XK_w, XK_W}, {'W'}},
      {"fr", "AC10", {XK_m, XK_M}, {'M'}},
      {"fr", "AB07", {XK_comma, XK_question}, {VK_OEM_COMMA}},
      {"fr", "AD11", {XK_dead_circumflex, XK_dead_diaeresis}, {VK_OEM_4}},  // no code of its own: the US key's
      {"fr", "RALT", {XK_ISO_Level3_Shift}, {VK_RMENU, true}},
      // German QWERTZ.
      {"de", "AD06", {XK_z, XK_Z}, {'Z'}},
      {"de", "AB01", {XK_y, XK_Y}, {'Y'}},
      {"de", "AC10", {XK_odiaeresis, XK_Odiaeresis}, {VK_OEM_1}},
  };
  expect_codes(cases, true);
}

// Without Latin letters the place decides even if the symbol has a code of its own: the Russian
// AB10 shows a period but gives VK_OEM_2, the US slash key.
TEST(VirtualKeys, GroupsWithoutLatinLettersGiveTheUsKeys) {
  const Case cases[] = {
      {"ru", "AC01", {XK_Cyrillic_ef, XK_Cyrillic_EF}, {'A'}},
      {"ru", "AD01", {XK_Cyrillic_shorti, XK_Cyrillic_SHORTI}, {'Q'}},
      {"ru", "AB07", {XK_Cyrillic_softsign, XK_Cyrillic_SOFTSIGN}, {'M'}},
      {"ru", "AE01", {XK_1, XK_exclam}, {'1'}},
      {"ru", "AD11", {XK_Cyrillic_ha, XK_Cyrillic_HA}, {VK_OEM_4}},
      {"ru", "AB10", {XK_period, XK_comma}, {VK_OEM_2}},
      {"ru", "TLDE", {XK_Cyrillic_io, XK_Cyrillic_IO}, {VK_OEM_3}},
      {"ru", "FK01", {XK_F1}, {VK_F1}},
      {"ru", "ESC", {XK_Escape}, {VK_ESCAPE}},
      {"gr", "AC01", {XK_Greek_alpha, XK_Greek_ALPHA}, {'A'}},
      {"gr", "AB03", {XK_Greek_psi, XK_Greek_PSI}, {'C'}},
  };
  expect_codes(cases, false);
}

// The symbols of a digit key are the same in both states, so the num_lock flag alone picks between
// VK_HOME and VK_NUMPAD0 + 7. The second value of the code is left out for keypad 7 but true for
// the separate Home key, which keeps the two apart. Operator keys ignore Num Lock, and both
// decimal symbols give VK_DECIMAL.
TEST(VirtualKeys, KeypadFollowsNumLock) {
  const Case cases[] = {
      // The first field tells Num Lock's state.
      {"off", "KP7", {XK_KP_Home, XK_KP_7}, {VK_HOME}},
      {"off", "KP1", {XK_KP_End, XK_KP_1}, {VK_END}},
      {"off", "KP8", {XK_KP_Up, XK_KP_8}, {VK_UP}},
      {"off", "KP3", {XK_KP_Next, XK_KP_3}, {VK_NEXT}},
      {"off", "KP5", {XK_KP_Begin, XK_KP_5}, {VK_CLEAR}},
      {"off", "KP0", {XK_KP_Insert, XK_KP_0}, {VK_INSERT}},
      {"off", "KPDL", {XK_KP_Delete, XK_KP_Decimal}, {VK_DELETE}},
      {"on", "KP7", {XK_KP_Home, XK_KP_7}, {VK_NUMPAD0 + 7}, true},
      {"on", "KP0", {XK_KP_Insert, XK_KP_0}, {VK_NUMPAD0}, true},
      {"on", "KPDL", {XK_KP_Delete, XK_KP_Decimal}, {VK_DECIMAL}, true},
      {"on", "KPDL", {XK_KP_Delete, XK_KP_Separator}, {VK_DECIMAL}, true},
      {"off", "KPDV", {XK_KP_Divide}, {VK_DIVIDE, true}},
      {"on", "KPDV", {XK_KP_Divide}, {VK_DIVIDE, true}, true},
      {"on", "KPMU", {XK_KP_Multiply}, {VK_MULTIPLY}, true},
      {"off", "KPSU", {XK_KP_Subtract}, {VK_SUBTRACT}},
      {"off", "KPAD", {XK_KP_Add}, {VK_ADD}},
      {"off", "KPEN", {XK_KP_Enter}, {VK_RETURN, true}},
      {"on", "NMLK", {XK_Num_Lock}, {VK_NUMLOCK, true}, true},
  };
  expect_codes(cases, true);
  expect_codes(cases, false);  // on any layout
}

// Both conditions must hold: the place is a letter key on a US keyboard, and the symbol is a Latin
// letter. AC01 with a Cyrillic symbol fails the second, AC10 with m fails the first, and a key
// without symbols is simply no.
TEST(VirtualKeys, LatinLetterKeysTellLatinGroups) {
  const std::vector<unsigned long> q{XK_q, XK_Q}, m{XK_m, XK_M}, ef{XK_Cyrillic_ef}, one{XK_1};
  EXPECT_TRUE(latin_letter_key({"AC01", q}));
  EXPECT_FALSE(latin_letter_key({"AC01", ef}));
  EXPECT_FALSE(latin_letter_key({"AC10", m})) << "a US punctuation key";
  EXPECT_FALSE(latin_letter_key({"AE01", one}));
  EXPECT_FALSE(latin_letter_key({"AC01", {}}));
}

}  // namespace
}  // namespace tessaryn::linux_backend
