#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace {

using namespace tessaryn::base;

TEST(Text, TrimRemovesEveryWhiteSpaceCodePointAtBothEnds) {
  // All 25 White_Space code points, in UTF-8.
  const std::string all_space =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83"
      "\xE2\x80\x84\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A"
      "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(trim_unicode_whitespace(all_space + "a \xC2\xA0 b" + all_space), "a \xC2\xA0 b");
  EXPECT_EQ(trim_unicode_whitespace(all_space), "");
  EXPECT_EQ(trim_unicode_whitespace(""), "");
  // Not White_Space: zero-width space, byte-order mark, U+180E.
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  EXPECT_EQ(trim_unicode_whitespace(" \xE1\xA0\x8E "), "\xE1\xA0\x8E");
  // Ill-formed bytes are content, not space; a truncated sequence at the end stays.
  EXPECT_EQ(trim_unicode_whitespace(" \xFF \xE3\x80"), "\xFF \xE3\x80");
}

TEST(Text, AsciiLowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(ascii_lower("CaNaRy \xC3\x84 @[`{ Z"), "canary \xC3\x84 @[`{ z");
}

TEST(Text, ReplaceAllDoesNotSearchWhatItWrote) {
  struct Case {
    std::string_view text, from, to, result;
  };
  const Case cases[] = {
      {"@A@ and @A@", "@A@", "x", "x and x"},
      {"aaa", "a", "aa", "aaaaaa"},   // the replacement is not replaced again
      {"abab", "ab", "", ""},
      {"@A@", "@B@", "x", "@A@"},
      {"text", "", "x", "text"},      // an empty pattern changes nothing
  };
  for (const auto& c : cases) {
    std::string text(c.text);
    replace_all(text, c.from, c.to);
    EXPECT_EQ(text, c.result) << c.text << " / " << c.from;
  }
}

TEST(Text, HexLowerWritesTwoDigitsEachByte) {
  const std::byte bytes[] = {std::byte{0x00}, std::byte{0x0f}, std::byte{0xa0}, std::byte{0xff}};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(Text, Utf16ToUtf8ReplacesUnpairedSurrogates) {
  const struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"Roblox \u00e9\u4e2d", "Roblox \xC3\xA9\xE4\xB8\xAD"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},                      // a pair
      {u"a\xD83D" u"b", "a\xEF\xBF\xBD" "b"},                     // lone high: next unit kept
      {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},    // lone high before a pair
      {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // reversed pair
      {u"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8_lossy(c.in), c.out);
}

TEST(Text, Utf8ToUtf16RoundTripsAndReplacesIllFormedInput) {
  EXPECT_EQ(utf8_to_utf16("Tessaryn \xF0\x9F\x98\x80\xC3\xA9"), u"Tessaryn \xD83D\xDE00\u00e9");
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b\xE2\x82"), u"a\uFFFDb\uFFFD");
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
}

TEST(Text, Utf8LossyReplacesMaximalSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"ok " + r, "ok " + r},                          // a real U+FFFD stays
      {"\xE2\x82" "x", r + "x"},                       // truncated: one replacement
      {"\xC0\xAF", r + r},                             // overlong: one per byte
      {"\xF4\x90\x80\x80", r + r + r + r},             // above U+10FFFF
      {"\xF0\x9F\x98", r},                             // truncated at the end
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(Text, FullLowerCaseMapping) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"RoBLOX Player", "roblox player"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},                    // ÄÖÜ
      {"\xC4\xB0" "I", "i\xCC\x87" "i"},                                             // İ -> i + dot above
      {"\xD0\x9C\xD0\x94\xD0\xA2", "\xD0\xBC\xD0\xB4\xD1\x82"},                    // Cyrillic
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},    // word-final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                    // initial sigma
      {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},                  // apostrophe is skipped
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                    // Deseret (4-byte)
      {"\xE2\x84\xAA", "k"},                                                       // Kelvin sign
      {"\xC3\x9F\xE4\xB8\xAD 1", "\xC3\x9F\xE4\xB8\xAD 1"},                        // no lower case
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

}  // namespace
