/*
 * Turns a JSON value into the record of five optional activity fields and hands it on, or answers
 * with the text of the first refusal. One table of names and readers serves both accepted shapes:
 * the object form looks up each member by name, the array form walks the table by position. The
 * readers fill a record local to the call, so a refusal part-way leaves nothing behind and
 * set_discord_activity runs only for a payload read to its end.
 */
#include "integrations/discord/activity_payload.h"

#include <limits>
#include <utility>

#include "base/json.h"
#include "framework/bridge.h"
#include "integrations/discord/discord_presence.h"

namespace tessaryn::discord {
namespace {

using Json = nlohmann::json;
using Read = std::expected<void, std::string>;

std::string type_message(const Json& value, std::string_view expected) {
  return "invalid type: " + base::describe_json_value(value) + ", expected " + std::string(expected);
}

Read read_text(const Json& value, std::optional<std::string>& field) {
  if (value.is_null()) {
    field.reset();
    return {};
  }
  // Numbers and booleans are not turned into text: 5 is refused, "5" is taken.
  if (!value.is_string()) return std::unexpected(type_message(value, "a string"));
  field = value.get<std::string>();
  return {};
}

Read read_start(const Json& value, std::optional<std::int64_t>& field) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  switch (value.type()) {
    case Json::value_t::null:
      field.reset();
      return {};
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      // Checked before the cast, which would wrap to a negative time: 9223372036854775807 is the
      // last value taken, 9223372036854775808 is refused.
      if (n > kMax) return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected i64");
      field = static_cast<std::int64_t>(n);
      return {};
    }
    // The JSON parser stores integers from zero up as unsigned, so in parsed text this case is a
    // negative number, which fits as it is.
    case Json::value_t::number_integer:
      field = value.get<std::int64_t>();
      return {};
    default:
      // Floating point too, even when whole (2.0): the field takes integers only.
      return std::unexpected(type_message(value, "i64"));
  }
}

// The five fields in record order, which the array form relies on.
struct Field {
  std::string_view name;
  Read (*read)(const Json& value, ActivityPayload& out);
};
constexpr Field kFields[] = {
    {"details", [](const Json& v, ActivityPayload& out) { return read_text(v, out.details); }},
    {"state", [](const Json& v, ActivityPayload& out) { return read_text(v, out.state); }},
    {"started_at_unix", [](const Json& v, ActivityPayload& out) { return read_start(v, out.started_at_unix); }},
    {"large_image_text", [](const Json& v, ActivityPayload& out) { return read_text(v, out.large_image_text); }},
    {"large_image_key", [](const Json& v, ActivityPayload& out) { return read_text(v, out.large_image_key); }},
};

}  // namespace

std::expected<ActivityPayload, std::string> deserialize_activity_payload_map(const Json::object_t& members) {
  ActivityPayload out;
  // The object holds each name once, in ascending byte order of the names;
  // a name that is no field's is skipped without looking at its value.
  for (const auto& [name, value] : members) {
    // Names match exactly, case included. Byte order decides which error is reported: with both
    // `state` and `started_at_unix` wrong, the object form names the latter, the array form the
    // former.
    for (const Field& field : kFields) {
      if (name != field.name) continue;
      if (auto read = field.read(value, out); !read) return std::unexpected(std::move(read.error()));
      break;
    }
  }
  return out;
}

std::expected<ActivityPayload, std::string> deserialize_activity_payload_seq(const Json::array_t& elements) {
  ActivityPayload out;
  for (std::size_t k = 0; k < std::size(kFields); ++k) {
    // Tested before each element, not once up front, so [5] is refused for the type of its 5,
    // while ["a"] passes the first field and then fails with length 1. A value left out must be
    // written as null.
    if (elements.size() <= k)
      return std::unexpected("invalid length " + std::to_string(elements.size()) + ", expected " +
                             std::string(describe_activity_payload()) + " with 5 elements");
    if (auto read = kFields[k].read(elements[k], out); !read) return std::unexpected(std::move(read.error()));
  }
  // Elements past the fifth are never looked at.
  if (elements.size() > std::size(kFields))
    return std::unexpected("invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array");
  return out;
}

std::expected<ActivityPayload, std::string> deserialize_activity_payload(const Json& value) {
  if (value.is_object()) return deserialize_activity_payload_map(value.get_ref<const Json::object_t&>());
  if (value.is_array()) return deserialize_activity_payload_seq(value.get_ref<const Json::array_t&>());
  return std::unexpected(type_message(value, describe_activity_payload()));
}

fw::Reply invoke_set_discord_activity(const Json& payload) {
  auto record = deserialize_activity_payload(payload);
  if (!record)
    return std::unexpected(fw::error_text(fw::invalid_arg("set_discord_activity", "payload", record.error())));
  // This only queues the work for the presence thread, so the empty reply says the payload was
  // well formed, not that Discord has received it.
  set_discord_activity(std::move(*record));
  return nullptr;
}

}  // namespace tessaryn::discord
