// Unicode text helpers over UTF-8 strings: code point decoding with
// replacement, UTF-16 conversion, White_Space trimming and case folding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaryn::base {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Decodes the code point that starts at `pos` and advances `pos` past it.
// An ill-formed sequence yields U+FFFD and consumes its maximal subpart (the
// bytes that could still have begun a valid sequence), so decoding resumes at
// the first byte that breaks it. `pos` must be below `text.size()`.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a scalar value; surrogates and values above
// U+10FFFF are written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Removes every code point with the Unicode White_Space property from both
// ends; inner white space stays.
std::string_view trim_unicode_whitespace(std::string_view text);

// True for the 25 code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// Lower-cases ASCII A-Z only; every other byte is kept.
std::string ascii_lower(std::string_view text);

// UTF-16 to UTF-8; each unpaired surrogate becomes U+FFFD and the unit after
// an unpaired high surrogate is decoded on its own.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// UTF-8 to UTF-16; ill-formed input is decoded as by utf8_lossy.
std::u16string utf8_to_utf16(std::string_view text);

// Default full lower-case mapping (one code point may become several, e.g.
// U+0130 -> "i" U+0307). Coverage: Latin (Basic, Latin-1, Extended-A/B,
// Extended Additional), IPA-adjacent Latin, Greek and Coptic (final sigma is
// mapped as the context rule gives it), Cyrillic and its supplement, Armenian,
// Georgian, Cherokee, Glagolitic, Coptic, Roman numerals, circled letters,
// full-width Latin and Deseret. Code points outside these blocks are kept.
std::string to_lower_full(std::string_view text);

}  // namespace tessaryn::base
