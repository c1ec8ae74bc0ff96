// The argument of the page's set_discord_activity command: the activity's two
// texts, its start time and its large image, read from the parsed JSON value
// of `payload` as an object keyed by field name or an array of the five
// values in field order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/bridge.h"

namespace tessaryn::discord {

// None stands for a missing member and for null alike; an empty text is present.
struct ActivityPayload {
  std::optional<std::string> details;
  std::optional<std::string> state;
  std::optional<std::int64_t> started_at_unix;
  std::optional<std::string> large_image_text;
  std::optional<std::string> large_image_key;

  bool operator==(const ActivityPayload&) const = default;
};

// The expected-type text of a `payload` that is neither an object nor an array.
constexpr std::string_view describe_activity_payload() { return "struct ActivityPayload"; }

// The readers stop at the first refused value; the error is the plain
// message ("invalid type: integer `5`, expected a string", ...).
std::expected<ActivityPayload, std::string> deserialize_activity_payload_map(const nlohmann::json::object_t& members);
std::expected<ActivityPayload, std::string> deserialize_activity_payload_seq(const nlohmann::json::array_t& elements);
// By the value's JSON type: an object, an array, or a type message.
std::expected<ActivityPayload, std::string> deserialize_activity_payload(const nlohmann::json& value);

// The body of the command: reads the record and hands it to
// set_discord_activity, or refuses the call with the invalid-argument error.
fw::Reply invoke_set_discord_activity(const nlohmann::json& payload);

}  // namespace tessaryn::discord
