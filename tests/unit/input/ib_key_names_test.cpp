// Key names and push-to-talk mouse-button names.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "input/hook_binding.h"
#include "input/key_names.h"

namespace tessaryn::input {
namespace {

using Vk = std::optional<std::uint32_t>;
constexpr Vk kNone = std::nullopt;

struct NameCase {
  std::string name;
  Vk vk;
};

// The numbers are Windows virtual-key codes. Note that alt gives 164, the left Alt key, and not
// the general Alt code 18.
TEST(KeyNames, EveryNamedKeyAndItsAliases) {
  const NameCase cases[] = {
      {"backspace", 8},  {"tab", 9},         {"enter", 13},      {"return", 13},      {"pause", 19},
      {"pausebreak", 19}, {"capslock", 20},  {"esc", 27},        {"escape", 27},      {"space", 32},
      {"pageup", 33},    {"pagedown", 34},   {"end", 35},        {"home", 36},        {"left", 37},
      {"arrowleft", 37}, {"up", 38},         {"arrowup", 38},    {"right", 39},       {"arrowright", 39},
      {"down", 40},      {"arrowdown", 40},  {"insert", 45},     {"delete", 46},      {"scrolllock", 145},
      {"alt", 164},
  };
  for (const auto& c : cases) EXPECT_EQ(key_name_to_vk(c.name), c.vk) << c.name;
}

TEST(KeyNames, FunctionKeysAndSingleCharacters) {
  for (char d = '1'; d <= '9'; ++d) {
    // The codes run on from f1 at 112, so f9 is 112 + 8 = 120.
    EXPECT_EQ(key_name_to_vk(std::string("f") + d), 112u + static_cast<std::uint32_t>(d - '1')) << d;
    // A digit's virtual-key code equals its character code, so "1" gives 49.
    EXPECT_EQ(key_name_to_vk(std::string(1, d)), static_cast<std::uint32_t>(d));
  }
  EXPECT_EQ(key_name_to_vk("0"), 48u);
  for (char c = 'a'; c <= 'z'; ++c) {
    // Letter codes are those of the capitals, so both "a" and "A" must give 65.
    const auto upper = static_cast<char>(c - 'a' + 'A');
    EXPECT_EQ(key_name_to_vk(std::string(1, c)), static_cast<std::uint32_t>(upper)) << c;
    EXPECT_EQ(key_name_to_vk(std::string(1, upper)), static_cast<std::uint32_t>(upper)) << upper;
  }
  // Only one digit from 1 to 9 may follow the f, so f0, f10 and f12 have no code, while a lone f
  // is the letter, 70. The tilde shares the backquote's code, but the shifted forms of the
  // brackets and the backslash are not accepted.
  const NameCase cases[] = {
      {"[", 219}, {"\\", 220}, {"]", 221}, {"`", 192}, {"~", 192},
      {"-", kNone}, {"=", kNone}, {",", kNone}, {".", kNone}, {"/", kNone}, {";", kNone}, {"'", kNone},
      {"{", kNone}, {"}", kNone}, {"|", kNone}, {"f0", kNone}, {"f10", kNone}, {"f12", kNone}, {"fa", kNone},
      {"f", 70},
  };
  for (const auto& c : cases) EXPECT_EQ(key_name_to_vk(c.name), c.vk) << c.name;
}

TEST(KeyNames, TrimsUnicodeWhiteSpaceAndFoldsAsciiCase) {
  // The literals are split after the hex escapes because f is itself a hex digit: written
  // together, \xA0f5 would be read as one escape. White space is trimmed at the ends only, so
  // "caps lock" stays unknown.
  const NameCase cases[] = {
      {"ESCAPE", 27},
      {"  escape  ", 27},
      {"ESC", 27},
      {"\xC2\xA0" "f5" "\xC2\xA0", 116},            // no-break spaces
      {"\t\r\n" "CapsLock" "\xE3\x80\x80", 20},     // ideographic space
      {"ALT", 164},
      {"F9", 120},
      {"", kNone},
      {" ", kNone},
      {"\t\n\r", kNone},
      {"\xC2\xA0\xC2\xA0", kNone},
      {"\xE3\x80\x80", kNone},
      {"\xE2\x80\x8B" "f5", kNone},                 // zero-width space is not white space
      {"f5" "\xEF\xBB\xBF", kNone},                 // nor is a byte-order mark
      {"caps lock", kNone},
      {"page up", kNone},
      {"spacebar", kNone},
      {"KeyA", kNone},
      {"Digit1", kNone},
      {"Backquote", kNone},
      {"BracketLeft", kNone},
      {"printscreen", kNone},
      {"\xC3\xA9", kNone},                          // e with acute accent
      {"\xC3\x89", kNone},
      {"shift", kNone},
      {"control", kNone},
      {"numlock", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(key_name_to_vk(c.name), c.vk) << '"' << c.name << '"';
}

// Modes 1, 2 and 3 stand for the middle, back and forward buttons. Inner spaces are not removed,
// so "MIDDLECLICK" matches but "middle click" does not. Key names such as f5 give nothing here,
// which keeps the two name tables apart.
TEST(PttMouseNames, ThirteenNamesAfterTrimAndCaseFold) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"middle", 1},        {"mouse3", 1},       {"auxclick", 1},     {"MIDDLECLICK", 1}, {"mousebutton3", 1},
      {"back", 2},          {" MOUSE4 ", 2},     {"mouseback", 2},    {"mousebutton4", 2},
      {"forward", 3},       {"mouse5", 3},       {"mousebutton5", 3}, {"MouseForward", 3},
      {"mouse 4", std::nullopt}, {"mouse6", std::nullopt}, {"", std::nullopt}, {"f5", std::nullopt},
      {"middle click", std::nullopt},
  };
  for (const auto& [name, mode] : cases) EXPECT_EQ(ptt_mouse_mode_of_name(name), mode) << '"' << name << '"';
}

}  // namespace
}  // namespace tessaryn::input
