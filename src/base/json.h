// JSON helpers over nlohmann::json: value descriptions for type messages,
// string literals, and a whole-text parse.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessaryn::base {

using Json = nlohmann::json;

// Names a value as type messages show it: "null" (or `null_text`), "boolean
// `true`", "integer `5`", "floating point `1.5`" (shortest text that reads
// back as the same double, in plain decimal with at least one fraction digit:
// "floating point `2.0`"), "string " and the JSON string literal of the text,
// "sequence" for an array, "map" for an object.
std::string describe_json_value(const Json& value, std::string_view null_text = "null");

// The text as a JSON string literal: '"' and '\' escaped, \b \f \n \r \t,
// other controls as \u00XX (lower-case hex), everything else as is. Ill-formed
// UTF-8 is written as U+FFFD, so the literal is always valid JSON and a valid
// JavaScript string literal too (scripts quote their texts with it).
std::string json_string_literal(std::string_view text);

// Shortest round-trip decimal form of a double, always with a fraction
// ("2.0", "-0.0", "0.1"), never with an exponent.
std::string format_double(double value);

// Bounds for a JSON text read from outside the process. Arrays and objects
// nest at most `max_depth` levels (a bare value is depth 0, `[1]` depth 1);
// the text is at most `max_bytes` long. Values within them can be copied,
// printed and destroyed without running out of stack.
struct JsonLimits {
  static constexpr std::size_t kDefaultMaxDepth = 128;
  std::size_t max_depth = kDefaultMaxDepth;
  std::size_t max_bytes = static_cast<std::size_t>(-1);
};

// Parses one complete JSON text: only JSON white space may surround the
// value (no byte-order mark, no comments, nothing after it). A number
// written -0 is read as the floating-point value -0.0. A text beyond the
// limits is refused before any value is built for it ("parse error: ...").
// The error is the parser's message without its exception prefix.
std::expected<Json, std::string> parse_json_strict(std::string_view text, JsonLimits limits = {});

}  // namespace tessaryn::base
