/*
 * Converts text between UTF-8, UTF-16 and code points, and adds trimming, lower-casing and small
 * string helpers. The UTF-8 readers share one decoder, next_code_point, which turns what it cannot
 * read into U+FFFD and moves on by at least one byte, so their loops end on any input. append_utf8
 * is the way back and replaces values that UTF-8 cannot carry. The lower-casing and range lookups
 * are binary searches, so their tables must stay sorted by first code point without overlaps.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tessaryn::base {
namespace {

// Every stride-th code point from first to last, both included, lower-cases by adding delta. A run
// from 0x100 with stride 2 and delta 1 maps 0x100 to 0x101 and leaves 0x101 alone. The stride is a
// divisor and must not be 0.
struct LowerRun {
  char32_t first, last;
  int stride, delta;
};
struct CodeRange {
  char32_t first, last;
};
#include "base/lower_case_table.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  // Finds the first range that starts after cp; the one before it is the only range that can hold
  // cp.
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(table) && cp <= std::prev(it)->last;
}

char32_t simple_lower(char32_t cp) {
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                             [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& run = *std::prev(it);
  if (cp > run.last || (cp - run.first) % static_cast<char32_t>(run.stride) != 0) return cp;
  // Computed in signed 64 bits because delta may be negative.
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.delta);
}

// Final_Sigma: a capital sigma after a cased letter (case-ignorable code
// points between are skipped) and not before one lower-cases to U+03C2.
bool final_sigma(const std::vector<char32_t>& cps, std::size_t i) {
  const auto cased = [](char32_t c) { return in_ranges(kCasedRanges, c); };
  const auto ignorable = [](char32_t c) { return in_ranges(kCaseIgnorableRanges, c); };
  std::size_t j = i;
  while (j > 0 && ignorable(cps[j - 1])) --j;
  // A sigma with no letter before it, such as one standing alone, is not final.
  if (j == 0 || !cased(cps[j - 1])) return false;
  std::size_t k = i + 1;
  while (k < cps.size() && ignorable(cps[k])) ++k;
  return k == cps.size() || !cased(cps[k]);
}

}  // namespace

// The caller must pass pos below text.size(), as the lead byte is read unchecked. The bytes E2 82
// AC give 0x2, then 0x82, then 0x20AC, and pos moves by three.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos++);
  if (lead < 0x80) return lead;

  int needed = 0;
  char32_t cp = 0;
  // Bounds for the next byte. Some leads narrow them for the second byte, to shut out values that
  // a plain 80..BF test would let through.
  std::uint8_t lower = 0x80, upper = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so the two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    // Below A0 the value would fit in two bytes; after ED, anything above 9F would be a surrogate.
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
    needed = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    // Below 90 the value would fit in three bytes; after F4, anything above 8F would pass
    // U+10FFFF.
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
    needed = 3;
    cp = lead & 0x07;
  } else {
    return kReplacementChar;
  }
  for (int i = 0; i < needed; ++i) {
    if (pos >= text.size()) return kReplacementChar;
    const std::uint8_t b = byte(pos);
    // E2 82 41 gives one U+FFFD for the first two bytes, and the next call reads the 'A'.
    if (b < lower || b > upper) return kReplacementChar;  // b starts the next decode
    // The narrowed bounds hold for the second byte only.
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++pos;
  }
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past the Unicode range have no UTF-8 form. Of the rest, U+00E9 takes the
  // two-byte branch and becomes C3 A9.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    const std::string_view bytes = text.substr(start, pos - start);
    if (cp == kReplacementChar && bytes != "\xEF\xBF\xBD") {
      append_utf8(out, cp);  // an ill-formed sequence, not an encoded U+FFFD
    } else {
      out.append(bytes);
    }
  }
  return out;
}

bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(next_code_point(text, next))) break;
    begin = next;
  }
  // Scan forward to find the end of the last non-space code point, so that
  // ill-formed bytes are classified exactly as in the forward pass.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    if (!is_unicode_whitespace(next_code_point(text, pos))) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change; the bytes of multi-byte UTF-8 characters are all 0x80 or above
    // and stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches everywhere, so the loop would not end.
  if (from.empty()) return;
  // The search resumes after the inserted text, so replacing "a" with "aa" ends. Neither view may
  // point into `text`, which changes under them.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string hex_lower(std::span<const std::byte> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::byte b : bytes) {
    // High digit first: 0x3F becomes "3f".
    out += kHex[std::to_integer<unsigned>(b) >> 4];
    out += kHex[std::to_integer<unsigned>(b) & 0xF];
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      append_utf8(out, u);  // a lone surrogate is written as U+FFFD
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (cp >= 0x10000) {
      // The reverse split: U+1F600 less 0x10000 is 0xF600, whose upper bits give D83D and whose
      // low ten bits give DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      // The decoder does not return surrogates, so this cast neither loses bits nor writes half a
      // pair.
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string to_lower_full(std::string_view text) {
  // The whole text is decoded first because final_sigma has to look both ways from a sigma.
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) cps.push_back(next_code_point(text, pos));

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp == 0x0130) {  // the one code point whose lower case is two
      out += 'i';
      append_utf8(out, 0x0307);
    } else if (cp == 0x03A3) {
      append_utf8(out, final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

}  // namespace tessaryn::base
