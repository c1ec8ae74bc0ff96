// Reading command arguments: every kind, every reason an argument is refused.
#include <gtest/gtest.h>

#include "framework/bridge.h"
#include "framework/core.h"

namespace tessaryn::fw {
namespace {

// Builds a call as if a page had sent it. A failure to read the arguments is not returned here: it
// travels inside the Invoke and comes out when a key is taken, which is how the tests below get to
// see it.
Invoke make_call(std::string args_json, bool raw = false) {
  auto window = std::make_shared<detail::WindowCore>();
  window->label = "main";
  CallArgs args = read_call_args(args_json, raw);
  return Invoke("sync_overlay_window_scales", std::move(args.value), raw, WebviewWindow(window), PageOrigin{}, nullptr,
                std::move(args.error));
}

// Argument errors name the key that was asked for, even when the cause lies in the whole argument
// text.
std::string prefix(std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `sync_overlay_window_scales`: ";
}

// Turns a result into a string so that success and failure fit in the same table column. The value
// itself is dropped and has to be checked separately.
template <class R>
std::string error_of(const R& r) {
  return r ? std::string("<ok>") : r.error().text;
}

TEST(CommandArgs, RequiredKindsAcceptTheirTypeOnly) {
  struct Case {
    std::string args;
    std::string text_error;    // take_text_arg(call, "v")
    std::string number_error;  // take_number_arg(call, "v")
  };
  const std::string missing = "command sync_overlay_window_scales missing required key v";
  // A required key that holds null is present with the wrong type, so it gets a type error and not
  // the missing one. Keys are case-sensitive, so "V" does not serve for "v". Arguments that are an
  // array instead of an object have no keys at all, and each key then counts as missing.
  const Case cases[] = {
      {R"({"v":"a"})", "<ok>", prefix("v") + "invalid type: string \"a\", expected f64"},
      {R"({"v":1})", prefix("v") + "invalid type: integer `1`, expected a string", "<ok>"},
      {R"({"v":1.5})", prefix("v") + "invalid type: floating point `1.5`, expected a string", "<ok>"},
      {R"({"v":null})", prefix("v") + "invalid type: null, expected a string",
       prefix("v") + "invalid type: null, expected f64"},
      {R"({"v":true})", prefix("v") + "invalid type: boolean `true`, expected a string",
       prefix("v") + "invalid type: boolean `true`, expected f64"},
      {R"({"v":[1]})", prefix("v") + "invalid type: sequence, expected a string",
       prefix("v") + "invalid type: sequence, expected f64"},
      {R"({"v":{}})", prefix("v") + "invalid type: map, expected a string",
       prefix("v") + "invalid type: map, expected f64"},
      {R"({"V":"a"})", prefix("v") + missing, prefix("v") + missing},
      {R"([])", prefix("v") + missing, prefix("v") + missing},
  };
  for (const auto& c : cases) {
    auto call = make_call(c.args);
    // Both takes use the same call, so the first must leave the value in place: with "a" the text
    // take succeeds and the number take still finds a string to refuse.
    EXPECT_EQ(error_of(take_text_arg(call, "v")), c.text_error) << c.args;
    EXPECT_EQ(error_of(take_number_arg(call, "v")), c.number_error) << c.args;
  }
  // An integer is accepted for a number argument and comes back as a double.
  EXPECT_EQ(take_number_arg(make_call(R"({"v":1})"), "v"), 1.0);
  auto json = make_call(R"({"v":[1,2]})");
  EXPECT_EQ(take_json_arg(json, "v"), nlohmann::json::parse("[1,2]"));
}

TEST(CommandArgs, ArgumentsBeyondTheLimitsFailEveryKeyWithTheReadersMessage) {
  // The surrounding object adds a level, so nested(127) is 128 levels deep and nested(128) is 129,
  // one too many.
  auto nested = [](std::size_t depth) { return R"({"v":)" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
  // The object itself is one level: 127 arrays inside it are the most a page may send.
  auto deepest = make_call(nested(127));
  auto taken = take_json_arg(deepest, "v");
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_TRUE(taken->is_array());

  // All spaces, so it would be invalid JSON at any length; the expected message shows that the
  // length is checked before parsing.
  const std::string too_long(kCallArgsLimits.max_bytes + 1, ' ');
  struct Case {
    std::string args, reason;
  };
  const Case cases[] = {
      {nested(128), "parse error: arrays and objects nest deeper than 128 levels"},
      {nested(100000), "parse error: arrays and objects nest deeper than 128 levels"},
      {too_long, "parse error: text of 16777217 bytes is longer than 16777216"},
  };
  for (const auto& c : cases) {
    auto call = make_call(c.args);
    EXPECT_EQ(error_of(take_json_arg(call, "v")), prefix("v") + c.reason);
    // "height" is in none of these texts and is optional, yet it must fail. Once the arguments
    // could not be read, absent can't be told from unreadable, so the stored error comes before
    // any lookup.
    EXPECT_EQ(error_of(take_optional_number_arg(call, "height")), prefix("height") + c.reason);
  }
}

// Only absence and null count as none. A value of the wrong type is still refused with the same
// message as for a required key, apart from the boolean wording.
TEST(CommandArgs, OptionalKindsTakeAbsentAndNullAsNone) {
  struct Case {
    std::string args;
    std::string text, number, boolean;  // "<none>", a value, or the error reason
  };
  // There are two layers to unwrap: the outer one says whether the take failed, the inner one
  // whether a value was there. Values are printed as JSON, so text keeps its quotes and the
  // integer 2 shows as "2.0" because it is held as a double.
  auto show = [](const auto& r) -> std::string {
    if (!r) return r.error().text;
    if (!*r) return "<none>";
    return nlohmann::json(**r).dump();
  };
  const Case cases[] = {
      {R"({})", "<none>", "<none>", "<none>"},
      {R"({"v":null})", "<none>", "<none>", "<none>"},
      {R"({"v":"x"})", R"("x")", prefix("v") + "invalid type: string \"x\", expected f64",
       prefix("v") + "invalid type: string \"x\", expected a boolean"},
      {R"({"v":2})", prefix("v") + "invalid type: integer `2`, expected a string", "2.0",
       prefix("v") + "invalid type: integer `2`, expected a boolean"},
      {R"({"v":false})", prefix("v") + "invalid type: boolean `false`, expected a string",
       prefix("v") + "invalid type: boolean `false`, expected f64", "false"},
  };
  for (const auto& c : cases) {
    auto call = make_call(c.args);
    EXPECT_EQ(show(take_optional_text_arg(call, "v")), c.text) << c.args;
    EXPECT_EQ(show(take_optional_number_arg(call, "v")), c.number) << c.args;
    // `false` must come back as a value; testing the boolean itself instead of its presence would
    // turn it into none.
    EXPECT_EQ(show(take_optional_bool_arg(call, "v")), c.boolean) << c.args;
  }
}

TEST(CommandArgs, ABytesPayloadFailsEveryKeyEvenOptionalOnes) {
  // With the raw flag set there are no named values to look in, so the text is left empty. This is
  // an error and not an absence, which is why the optional takes fail as well.
  auto call = make_call("", true);
  const std::string reason = "command sync_overlay_window_scales expected a value for key mdtScale but the IPC call "
                             "used a bytes payload";
  EXPECT_EQ(error_of(take_number_arg(call, "mdtScale")), prefix("mdtScale") + reason);
  EXPECT_EQ(error_of(take_optional_number_arg(call, "mdtScale")), prefix("mdtScale") + reason);
  EXPECT_EQ(error_of(take_optional_bool_arg(call, "mdtScale")), prefix("mdtScale") + reason);
}

}  // namespace
}  // namespace tessaryn::fw
