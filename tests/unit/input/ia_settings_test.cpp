// The settings intake's pure pieces: decoding a poll answer, the push-to-talk
// key's normalisation, key names in log lines, the toggle keys and scales a
// settings object asks for.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "input/hotkey_settings.h"
#include "input/overlay_scale_sync.h"

namespace tessaryn::input {
namespace {

using Json = base::Json;

// `text` under `layers` layers of JSON string encoding.
std::string wrap(std::string text, int layers) {
  // The text becomes a JSON string value and is not parsed, so each pass adds a pair of quotes and
  // escapes what is already there: f5 becomes "f5", then "\"f5\"".
  for (int i = 0; i < layers; ++i) text = Json(text).dump();
  return text;
}

const std::string kObject = R"({"ptt":"f9","mdtScale":1.25})";

TEST(HotkeySettingsDecode, AcceptsTheObjectUnderUpToSevenLayers) {
  // An object under n layers takes n + 1 parses, one for each string and a last one for the
  // object. Seven layers therefore use the eighth parse.
  for (int layers = 0; layers <= 7; ++layers) {
    const auto settings = decode_hotkey_settings(wrap(kObject, layers));
    ASSERT_TRUE(settings.has_value()) << layers << " layers";
    EXPECT_EQ(settings->at("ptt"), "f9");
  }
  EXPECT_FALSE(decode_hotkey_settings(wrap(kObject, 8)).has_value()) << "eight layers need a ninth parse";
  // An empty object is a valid answer and must stay distinct from nullopt, which means that the
  // answer was dropped.
  EXPECT_EQ(decode_hotkey_settings("{}"), Json::object());
}

TEST(HotkeySettingsDecode, DropsEverythingThatIsNotAnObject) {
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {" \t\r\n\u3000", "white space only"},
      {"null", "null"},
      {wrap("true", 3), "a boolean under layers"},
      {wrap("42", 7), "a number under seven layers"},
      {wrap("[{}]", 1), "an array"},
      {Json("").dump(), "a string with empty content"},
      {wrap("null", 2), "a string holding a string holding null"},
      {kObject + " {}", "a second value"},
      {kObject + "x", "a stray character"},
      {R"({"ptt":"f9")", "an object cut short"},
      {wrap(kObject + ",", 1), "an unparsable layer"},
      {Json("\u00A0" + kObject).dump(), "a no-break space inside a layer"},
  };
  // Layers do not excuse the content: what comes out at the end must be one whole object. The
  // no-break space case fails because Unicode white space is accepted around the answer but not
  // within a decoded layer, where JSON's own rules apply.
  for (const auto& c : cases) EXPECT_FALSE(decode_hotkey_settings(c.text).has_value()) << c.why;
}

TEST(HotkeySettingsDecode, IgnoresUnicodeWhiteSpaceAroundTheAnswer) {
  const auto settings = decode_hotkey_settings("\u00A0\u3000\u2003 " + wrap(kObject, 1) + "\n\u2029");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->at("mdtScale"), 1.25);
}

// Text that is no JSON string, such as 123 or null, is kept as it is. Quoted text with a bad
// escape or a raw tab cannot be decoded, so it just loses its quotes and keeps its inner spaces.
// Quotes that enclose a further quote stay, as in "a"b". That is why eight layers still come down
// to mouse4 while nine stop with two layers left.
TEST(PttKeyNormalisation, RemovesEncodingWhiteSpaceAndOnePairOfQuotes) {
  const struct {
    std::string text;
    std::string key;
  } cases[] = {
      {"f5", "f5"},
      {"F5", "F5"},
      {"\"f5\"", "f5"},
      {"  \" f5 \"  ", "f5"},
      {"\u00A0capslock\u3000", "capslock"},
      {wrap("mouse4", 8), "mouse4"},
      {wrap("mouse4", 9), wrap("mouse4", 2)},
      {"\"a\\q\"", "a\\q"},
      {"\" a\\q \"", " a\\q "},
      {"\"\tx\"", "\tx"},
      {"\"a\"b\"", "\"a\"b\""},
      {"\"", "\""},
      {"", ""},
      {" \t ", ""},
      {"\"\"", ""},
      {"123", "123"},
      {"null", "null"},
      {"true", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_ptt_key_text(c.text), c.key) << c.text;
}

TEST(KeyQuotedForm, EscapesQuotesBackslashesAndInvisibleCharacters) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"f5", R"("f5")"},
      {"", R"("")"},
      {"a\"b\\", R"("a\"b\\")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\u0085a\u200Bb\uFEFF", R"("\u{85}a\u{200b}b\u{feff}")"},
      {"é ü", "\"é ü\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_key_text(c.text), c.quoted) << c.text;
}

// A missing or non-string member takes its default, but a string of white space counts as given
// and becomes an empty key. Only when all three keys end up empty is there no result. Member names
// are case-sensitive, and a key's own case and quotes are kept.
TEST(OverlayToggleKeysOf, FallsBackToF5F6F7AndTrims) {
  const struct {
    const char* settings;
    std::optional<OverlayToggleKeys> keys;
  } cases[] = {
      {"{}", OverlayToggleKeys{"f5", "f6", "f7"}},
      {R"({"mdtKey":null,"radioKey":118,"phoneKey":[]})", OverlayToggleKeys{"f5", "f6", "f7"}},
      {R"({"mdtKey":true,"radioKey":{},"phoneKey":false})", OverlayToggleKeys{"f5", "f6", "f7"}},
      {R"({"MdtKey":"f1","mdtkey":"f2"})", OverlayToggleKeys{"f5", "f6", "f7"}},
      {R"({"mdtKey":" F8\u00a0","radioKey":"page up","phoneKey":"\"f9\""})",
       OverlayToggleKeys{"F8", "page up", "\"f9\""}},
      {R"({"mdtKey":" \u3000 ","phoneKey":"x"})", OverlayToggleKeys{"", "f6", "x"}},
      {R"({"mdtKey":"","radioKey":" ","phoneKey":"\t"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_toggle_keys_of(Json::parse(c.settings)), c.keys) << c.settings;
}

TEST(ScaleText, ReadsWholeDecimalNumbersOnly) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1.25", 1.25}, {".5", 0.5},       {"5.", 5.0},         {"1e0", 1.0},       {"+2E-1", 0.2},
      {"inf", inf},   {"-Infinity", -inf}, {"+INF", inf},     {"1e400", inf},     {"-1e400", -inf},
      {"1e-400", 0.0}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {".", std::nullopt},
      {" 1.25", std::nullopt}, {"1.25 ", std::nullopt}, {"1,000", std::nullopt}, {"0x10", std::nullopt},
      {"--1", std::nullopt}, {"+-1", std::nullopt}, {"1e", std::nullopt}, {"e5", std::nullopt},
      {"infinit", std::nullopt}, {"nan(1)", std::nullopt},
  };
  // Out-of-range exponents are not errors: 1e400 reads as infinity and 1e-400 as zero. Surrounding
  // white space is refused here, so a caller that wants it accepted has to trim first.
  for (const auto& c : cases) EXPECT_EQ(parse_scale_text(c.text), c.value) << c.text;
  // NaN compares unequal to itself, so it cannot be a row of the table above.
  ASSERT_TRUE(parse_scale_text("-NaN").has_value());
  EXPECT_TRUE(std::isnan(*parse_scale_text("-NaN")));
}

// The result stays within 600 to 1600. 0.8125 gives 812.5 and rounds up to 813, and 0.59 gives 590
// and is raised to 600. A value that is neither a number nor a readable numeric string gives 1000,
// as does NaN, which has no place in the range. Infinities are clamped like other numbers.
TEST(ScaleSetting, ClampsAndRoundsToThousandths) {
  const struct {
    const char* value;
    std::uint32_t permille;
  } cases[] = {
      {"0.8125", 813}, {"1", 1000},     {"1.0004", 1000}, {"0", 600},       {"-3", 600},
      {"0.59", 600},   {"1.61", 1600},  {"5", 1600},      {"1e9", 1600},    {"true", 1000},
      {"null", 1000},  {"[1.2]", 1000}, {"{}", 1000},     {"\"1.25\"", 1250}, {"\" 1.25\"", 1000},
      {"\"1.25 \"", 1000}, {"\"1e0\"", 1000}, {"\".5\"", 600}, {"\"inf\"", 1600}, {"\"-Infinity\"", 600},
      {"\"\"", 1000},  {"\"nan\"", 1000},
  };
  for (const auto& c : cases) {
    // The value is spliced in as raw JSON, so the rows with inner quotes test strings and the
    // others test real JSON values.
    const auto settings = Json::parse(std::string(R"({"radioScale":)") + c.value + "}");
    EXPECT_EQ(scale_permille(scale_member(settings, "radioScale")), c.permille) << c.value;
  }
  // A match that ignored case would give 1500 here.
  EXPECT_EQ(scale_permille(scale_member(Json::parse(R"({"RadioScale":1.5})"), "radioScale")), 1000u);
  EXPECT_EQ(scale_permille(std::numeric_limits<double>::quiet_NaN()), 1000u);
}

}  // namespace
}  // namespace tessaryn::input
