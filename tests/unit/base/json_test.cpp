#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace {

using namespace tessaryn::base;

Json parsed(std::string_view text) {
  auto v = parse_json_strict(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v.value_or(Json());
}

TEST(Json, DescribesEveryKindOfValue) {
  const struct {
    const char* json;
    const char* description;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"1e2", "floating point `100.0`"},
      {"0.1", "floating point `0.1`"},
      {"1e-7", "floating point `0.0000001`"},
      {"0.0", "floating point `0.0`"},
      {"123.456e1", "floating point `1234.56`"},
      {"-2.5e-3", "floating point `-0.0025`"},
      {"-0", "floating point `-0.0`"},
      {"\"a\\\"b\\\\c\\n\\u0001\\u007f\\u00e9\"", "string \"a\\\"b\\\\c\\n\\u0001\x7f\xC3\xA9\""},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_json_value(parsed(c.json)), c.description) << c.json;
  EXPECT_EQ(describe_json_value(Json(), "unit value"), "unit value");
}

TEST(Json, StringLiteralEscapes) {
  EXPECT_EQ(json_string_literal("q\"b\\s\b\f\n\r\t\x1f\x7f/\xE2\x82\xAC"),
            "\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u001f\x7f/\xE2\x82\xAC\"");
  EXPECT_EQ(json_string_literal(""), "\"\"");
  EXPECT_EQ(json_string_literal("a\xFF" "b"), "\"a\xEF\xBF\xBD" "b\"");  // never throws
}

TEST(Json, StrictParseAllowsOnlyJsonWhiteSpaceAroundOneValue) {
  EXPECT_EQ(parsed(" \t\r\n{\"a\":[1,\"x\"]} \n"), Json::parse(R"({"a":[1,"x"]})"));
  EXPECT_EQ(parsed("[-0, 0, -0.0, -0e1, \"-0\"]").dump(), "[-0.0,0,-0.0,-0.0,\"-0\"]");
  for (const char* bad : {"", " ", "1 2", "{} x", "\xEF\xBB\xBF{}", "\xC2\xA0" "1", "1\xC2\xA0", "/*c*/1",
                          "\"a\x01\"", "\"\\x\"", "\"\xFF\"", "{'a':1}", "[1,]", "NaN"}) {
    auto v = parse_json_strict(bad);
    EXPECT_FALSE(v.has_value()) << bad;
    if (!v) {
      EXPECT_FALSE(v.error().starts_with("[json.exception")) << v.error();
    }
  }
  // The reader would stop at a NUL byte and accept what came before it.
  using namespace std::string_literals;
  for (const std::string& bad : {"0\0junk"s, "[1]\0,2]"s, "\0"s}) EXPECT_FALSE(parse_json_strict(bad)) << bad.size();
}

TEST(Json, RefusesTextsBeyondItsLimits) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_strict(nested(128)));
  for (const std::string& deep : {nested(129), nested(100'000), std::string(100'000, '['),
                                  std::string(64, '[') + std::string(65, '{') + "}"}) {
    const auto v = parse_json_strict(deep);
    ASSERT_FALSE(v) << deep.size();
    EXPECT_TRUE(v.error().starts_with("parse error")) << v.error();
  }
  EXPECT_TRUE(parse_json_strict(R"({"a":{"b":[1]}})", {.max_depth = 3}));
  EXPECT_FALSE(parse_json_strict(R"({"a":{"b":[[1]]}})", {.max_depth = 3}));
  EXPECT_TRUE(parse_json_strict("[1, 2]", {.max_bytes = 6}));
  const auto long_text = parse_json_strict("[1, 2] ", {.max_bytes = 6});
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error(), "parse error: text of 7 bytes is longer than 6");
  // A value read within the limits copies and prints as any other.
  const Json deepest = parsed(nested(128));
  EXPECT_EQ(Json(deepest).dump(), nested(128));
}

}  // namespace
