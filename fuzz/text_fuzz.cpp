// The Unicode text helpers on arbitrary bytes: code point decoding, lossy
// UTF-8, trimming, UTF-16 both ways and full lower-casing. The same bytes are
// also read as UTF-16 code units.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_check.h"

namespace {

namespace base = tessaryn::base;
using tessaryn::fuzz::is_valid_utf8;

// High and low surrogates must come in pairs: D83D DE00 passes, while either unit alone fails.
bool is_well_formed_utf16(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The end test comes first, so a high surrogate in last place is rejected without reading
      // past the view.
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

char32_t first_code_point(std::string_view s) {
  std::size_t pos = 0;
  return base::next_code_point(s, pos);
}
// Decodes from the front, since next_code_point only moves forward. Returns 0 for empty text.
char32_t last_code_point(std::string_view s) {
  std::size_t pos = 0;
  char32_t cp = 0;
  while (pos < s.size()) cp = base::next_code_point(s, pos);
  return cp;
}

void check_utf8(std::string_view text) {
  std::string rebuilt;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t before = pos;
    const char32_t cp = base::next_code_point(text, pos);
    // Progress on each call is what lets these loops end, even on malformed bytes. One step may
    // take at most four bytes, the longest UTF-8 sequence.
    FUZZ_CHECK(pos > before && pos <= text.size() && pos - before <= 4);
    FUZZ_CHECK(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF));
    base::append_utf8(rebuilt, cp);
  }
  const std::string lossy = base::utf8_lossy(text);
  // Decoding step by step and converting in one go must replace malformed bytes in the same way.
  FUZZ_CHECK(rebuilt == lossy);
  FUZZ_CHECK(is_valid_utf8(lossy));
  FUZZ_CHECK(base::utf8_lossy(lossy) == lossy);
  if (is_valid_utf8(text)) FUZZ_CHECK(lossy == text);

  const std::u16string units = base::utf8_to_utf16(text);
  FUZZ_CHECK(is_well_formed_utf16(units));
  // The result is compared with the lossy form, not the input, because malformed bytes are already
  // replaced on the way to UTF-16.
  FUZZ_CHECK(base::utf16_to_utf8_lossy(units) == lossy);

  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  // The trimmed view must point into the input's own storage, so it stays valid only as long as
  // the input does.
  FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  FUZZ_CHECK(base::trim_unicode_whitespace(trimmed) == trimmed);
  // Text made only of white space trims to nothing and has no first or last code point to test.
  if (!trimmed.empty()) {
    FUZZ_CHECK(!base::is_unicode_whitespace(first_code_point(trimmed)));
    FUZZ_CHECK(!base::is_unicode_whitespace(last_code_point(trimmed)));
  }

  const std::string lower = base::to_lower_full(text);
  FUZZ_CHECK(is_valid_utf8(lower));
  // Lower-casing twice must change nothing more, including where one character lowers to several.
  FUZZ_CHECK(base::to_lower_full(lower) == lower);
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // For pure ASCII, the full mapping must match the simple one.
  if (ascii) FUZZ_CHECK(lower == base::ascii_lower(text));
}

void check_utf16(std::u16string_view units) {
  const std::string utf8 = base::utf16_to_utf8_lossy(units);
  FUZZ_CHECK(is_valid_utf8(utf8));
  const std::u16string back = base::utf8_to_utf16(utf8);
  FUZZ_CHECK(is_well_formed_utf16(back));
  FUZZ_CHECK(base::utf16_to_utf8_lossy(back) == utf8);
  // Units survive the round trip only when well formed; a lone surrogate has no UTF-8 form and is
  // replaced.
  if (is_well_formed_utf16(units)) FUZZ_CHECK(back == units);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_utf8(tessaryn::fuzz::as_text(data, size));
  // An odd last byte is dropped: 5 bytes give 2 units.
  std::u16string units(size / 2, u'\0');
  // Copying avoids reading data at an unaligned address, and the guard skips the copy when there
  // are no units.
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  check_utf16(units);
  return 0;
}
