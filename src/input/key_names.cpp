/*
 * Resolves a key name by trying three rules in turn on its trimmed, lower-case form: a single
 * character, f1 to f9, then a linear search of the name table. Length and non-ASCII checks come
 * first, so the rules see short ASCII text only.
 */
#include "input/key_names.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"
#include "platform/os.h"

namespace tessaryn::input {
namespace {

// Browser key values in small letters, and the short forms the page may use.
constexpr std::pair<std::string_view, std::uint32_t> kNamedKeys[] = {
    {"backspace", os::VK_BACK},   {"tab", os::VK_TAB},
    {"enter", os::VK_RETURN},     {"return", os::VK_RETURN},
    {"pause", os::VK_PAUSE},      {"pausebreak", os::VK_PAUSE},
    {"capslock", os::VK_CAPITAL}, {"esc", os::VK_ESCAPE},
    {"escape", os::VK_ESCAPE},    {"space", os::VK_SPACE},
    {"pageup", os::VK_PRIOR},     {"pagedown", os::VK_NEXT},
    {"end", os::VK_END},          {"home", os::VK_HOME},
    {"left", os::VK_LEFT},        {"arrowleft", os::VK_LEFT},
    {"up", os::VK_UP},            {"arrowup", os::VK_UP},
    {"right", os::VK_RIGHT},      {"arrowright", os::VK_RIGHT},
    {"down", os::VK_DOWN},        {"arrowdown", os::VK_DOWN},
    {"insert", os::VK_INSERT},    {"delete", os::VK_DELETE},
    {"scrolllock", os::VK_SCROLL},
    {"alt", os::VK_LMENU},  // the left Alt key, so the hook sees the code it reports
};

// The length of "pausebreak", "arrowright" and "scrolllock". A longer table entry would not be
// found unless this grows with it.
constexpr std::size_t kLongestName = 10;

// Expects a character already folded to lower case. Digit and letter key codes equal the ASCII
// digit and capital letter, so 'a' gives 65. The backquote and tilde share one physical key on a
// US layout.
std::optional<std::uint32_t> single_character(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c);
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 'A');
  switch (c) {
    case '[': return os::VK_OEM_4;
    case '\\': return os::VK_OEM_5;
    case ']': return os::VK_OEM_6;
    case '`':
    case '~': return os::VK_OEM_3;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint32_t> key_name_to_vk(std::string_view name) {
  const std::string_view trimmed = base::trim_unicode_whitespace(name);
  if (trimmed.empty() || trimmed.size() > kLongestName) return std::nullopt;
  // Any non-ASCII byte keeps the name out of every rule.
  if (std::ranges::any_of(trimmed, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::nullopt;
  }
  const std::string folded = base::ascii_lower(trimmed);
  if (folded.size() == 1) return single_character(folded[0]);
  // "f5" gives VK_F1 + 4. A longer name such as "f10" goes on to the table, which has no function
  // keys.
  if (folded.size() == 2 && folded[0] == 'f' && folded[1] >= '1' && folded[1] <= '9') {
    return os::VK_F1 + static_cast<std::uint32_t>(folded[1] - '1');
  }
  for (const auto& [key, vk] : kNamedKeys) {
    if (key == folded) return vk;
  }
  return std::nullopt;
}

}  // namespace tessaryn::input
