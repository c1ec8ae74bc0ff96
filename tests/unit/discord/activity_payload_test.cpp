// Reading the page's activity argument from its parsed JSON value.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "integrations/discord/activity_payload.h"

namespace tessaryn::discord {
namespace {

// The value as the bridge hands it over: parsed from the page's text.
nlohmann::json parsed(const std::string& text) {
  // A text that fails to parse is recorded here without ending the test, since EXPECT_TRUE is not
  // fatal and a helper that returns a value cannot use ASSERT.
  auto value = base::parse_json_strict(text);
  EXPECT_TRUE(value) << text;
  // The null fallback keeps the caller running after a failed parse. The reader refuses null, so a
  // mistyped row in the accepted table also stops at its ASSERT_TRUE.
  return value.value_or(nullptr);
}

// Fields may come by name in an object or by position in an array of five. Absent and null both
// leave a field unset, while an empty string, 0 and -1 are values of their own and must not
// collapse into unset.
TEST(ActivityPayload, AcceptedForms) {
  const ActivityPayload none{};
  struct Case {
    const char* json;
    // Filled in the order of the array form, with the hover text before the image key. A `{}` in a
    // row leaves that field unset, so `{"", {}, {}, {}, ""}` has two empty strings and three unset
    // fields.
    ActivityPayload want;
  };
  const Case cases[] = {
      {R"({})", none},
      {R"([null,null,null,null,null])", none},
      {R"({"details":"On patrol","state":"Unit 12","started_at_unix":1700000000,"large_image_text":"Hover",)"
       R"("large_image_key":"logo"})",
       {"On patrol", "Unit 12", 1700000000, "Hover", "logo"}},
      {R"(["On patrol","Unit 12",1700000000,"Hover","logo"])", {"On patrol", "Unit 12", 1700000000, "Hover", "logo"}},
      // Names are matched exactly; anything else is skipped whatever it holds.
      {R"({"Details":"x","startedAtUnix":5,"extra":{"deep":[1,{"a":null}]},"state":null})", none},
      {R"({"details":"","large_image_key":""})", {"", {}, {}, {}, ""}},
      {R"({"details":"a\"b\n\u00e9\ud83d\ude00"})", {"a\"b\n\xC3\xA9\xF0\x9F\x98\x80", {}, {}, {}, {}}},
      {R"({"started_at_unix":0})", {{}, {}, 0, {}, {}}},
      {R"({"started_at_unix":-1})", {{}, {}, -1, {}, {}}},
      {R"({"started_at_unix":9223372036854775807})", {{}, {}, INT64_MAX, {}, {}}},
      {R"({"started_at_unix":-9223372036854775808})", {{}, {}, INT64_MIN, {}, {}}},
      // The reader keeps one value per name: the library's, the last one.
      {R"({"details":"first","details":"second"})", {"second", {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto read = deserialize_activity_payload(parsed(c.json));
    ASSERT_TRUE(read) << c.json << ": " << read.error();
    EXPECT_EQ(*read, c.want) << c.json;
  }
}

// The messages are compared whole, so wording, backquotes and number formatting are all fixed
// here.
TEST(ActivityPayload, RefusedValuesAndTheirMessages) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Integers up to 18446744073709551615 still parse as unsigned and fail as an "invalid value";
  // one more and the parser yields a floating point number, hence "invalid type". Array elements
  // are checked from the left before the surplus is counted: seven elements with a 5 in second
  // place report the 5, while six whose first five fit report length 6. Of two bad names,
  // `details` is reported even when `state` comes first in the text.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct ActivityPayload"},
      {"5", "invalid type: integer `5`, expected struct ActivityPayload"},
      {"\"text\"", "invalid type: string \"text\", expected struct ActivityPayload"},
      {"true", "invalid type: boolean `true`, expected struct ActivityPayload"},
      {R"({"details":5})", "invalid type: integer `5`, expected a string"},
      {R"({"state":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"large_image_key":[]})", "invalid type: sequence, expected a string"},
      {R"({"large_image_text":{}})", "invalid type: map, expected a string"},
      {R"({"state":1,"details":2})", "invalid type: integer `2`, expected a string"},
      {R"({"started_at_unix":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"started_at_unix":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"started_at_unix":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"started_at_unix":2.0})", "invalid type: floating point `2.0`, expected i64"},
      {R"({"started_at_unix":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"started_at_unix":-0})", "invalid type: floating point `-0.0`, expected i64"},
      {R"({"started_at_unix":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected i64"},
      {R"({"started_at_unix":"1700000000"})", "invalid type: string \"1700000000\", expected i64"},
      {R"({"started_at_unix":false})", "invalid type: boolean `false`, expected i64"},
      {"[]", "invalid length 0, expected struct ActivityPayload with 5 elements"},
      {R"(["a","b"])", "invalid length 2, expected struct ActivityPayload with 5 elements"},
      {R"(["a",5])", "invalid type: integer `5`, expected a string"},
      {R"(["a",5,null,null,null,null,null])", "invalid type: integer `5`, expected a string"},
      {R"(["a","b",1,"c","d",{"anything":[]}])", "invalid length 6, expected fewer elements in array"},
      {R"(["a","b",1,"c",5,"e"])", "invalid type: integer `5`, expected a string"},
      {R"([null,null,"1",null])", "invalid type: string \"1\", expected i64"},
  };
  for (const auto& c : cases) {
    auto read = deserialize_activity_payload(parsed(c.json));
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error(), c.message) << c.json;
  }
}

// The command puts its own name and the argument's name before the reader's message, which follows
// unchanged. A null payload is refused while the arguments are read, so this needs no Discord end.
TEST(ActivityPayload, CommandRefusalNamesTheArgument) {
  auto reply = invoke_set_discord_activity(nullptr);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "invalid args `payload` for command `set_discord_activity`: "
            "invalid type: null, expected struct ActivityPayload");
}

}  // namespace
}  // namespace tessaryn::discord
