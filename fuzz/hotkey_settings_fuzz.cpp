// The page's input settings on arbitrary text: decoding a poll answer, the
// push-to-talk key text, key names and their log form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_check.h"
#include "input/hotkey_settings.h"
#include "input/key_names.h"

namespace {

namespace input = tessaryn::input;
namespace base = tessaryn::base;

// Trimming is compared by content, so an empty string counts as trimmed.
bool is_trimmed(std::string_view text) { return base::trim_unicode_whitespace(text) == text; }

// Both respellings are compared as optionals, so a name that matches no key must stay unmatched
// too, not just keep its key when it has one.
void check_key_name(std::string_view name) {
  const auto vk = input::key_name_to_vk(name);
  if (vk) FUZZ_CHECK(*vk >= 8 && *vk <= 221);
  // Surrounding white space and ASCII case do not change the key.
  FUZZ_CHECK(input::key_name_to_vk("\xe3\x80\x80 " + std::string(name) + "\t") == vk);
  FUZZ_CHECK(input::key_name_to_vk(base::ascii_lower(name)) == vk);
}

void check_quoted(std::string_view text) {
  const std::string quoted = input::quote_key_text(text);
  // The size test comes first: it makes front() and back() valid and stops a single quote mark
  // from passing as both ends.
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  FUZZ_CHECK(tessaryn::fuzz::is_valid_utf8(quoted));
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would fail the
  // lower bound, though non-ASCII text is permitted here.
  for (char c : quoted) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  check_key_name(text);
  check_quoted(text);
  const std::string ptt = input::normalize_ptt_key_text(text);
  FUZZ_CHECK(tessaryn::fuzz::is_valid_utf8(ptt));
  // The normalized text goes through the same two checks as the raw input, so normalizing may not
  // produce a name or log form that breaks their rules.
  check_key_name(ptt);
  check_quoted(ptt);

  const auto settings = input::decode_hotkey_settings(text);
  if (!settings) return 0;
  FUZZ_CHECK(settings->is_object());
  // Having no overlay keys is a valid outcome. When they are present, one or two may be empty, but
  // not all three.
  if (const auto keys = input::overlay_toggle_keys_of(*settings)) {
    FUZZ_CHECK(is_trimmed(keys->mdt) && is_trimmed(keys->radio) && is_trimmed(keys->phone));
    FUZZ_CHECK(!(keys->mdt.empty() && keys->radio.empty() && keys->phone.empty()));
  }
  return 0;
}
