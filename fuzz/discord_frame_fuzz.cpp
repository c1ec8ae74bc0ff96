// The Discord client's reply frames on arbitrary bytes (the value of an
// accepted one copied and written out again), and the page's activity
// argument on whatever of them parses as JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "integrations/discord/activity_payload.h"
#include "integrations/discord/discord_ipc.h"

namespace {

namespace discord = tessaryn::discord;
using Kind = discord::DiscordRpcError::Kind;

void check_frame(std::string_view bytes) {
  const auto frame = discord::decode_frame(bytes);
  if (bytes.size() < discord::kFrameHeaderSize) {
    FUZZ_CHECK(!frame && frame.error().kind == Kind::ReadError);
    return;
  }
  const discord::FrameHeader header = discord::decode_frame_header(bytes);
  const bool complete = header.length <= discord::kMaxReplyLength &&
                        bytes.size() - discord::kFrameHeaderSize >= header.length;
  if (!complete) {
    FUZZ_CHECK(!frame && frame.error().kind == Kind::ReadError);
    return;
  }
  const std::string_view body = bytes.substr(discord::kFrameHeaderSize, header.length);
  if (!tessaryn::fuzz::is_valid_utf8(body)) {
    FUZZ_CHECK(!frame && frame.error().kind == Kind::RecvUtf8Response);
    return;
  }
  if (!frame) {
    FUZZ_CHECK(frame.error().kind == Kind::JsonParseResponse);
    return;
  }
  // An accepted frame is exactly what encoding its parts gives, and its body
  // is a JSON text the strict reader takes too.
  FUZZ_CHECK(frame->size == discord::kFrameHeaderSize + header.length);
  FUZZ_CHECK(frame->header.opcode == header.opcode && frame->body == body);
  FUZZ_CHECK(discord::encode_frame(header.opcode, body) == bytes.substr(0, frame->size));
  const tessaryn::base::JsonLimits limits{.max_depth = discord::kMaxReplyDepth, .max_bytes = discord::kMaxReplyLength};
  FUZZ_CHECK(tessaryn::base::parse_json_strict(body, limits) == frame->value);
  // The value is held, copied, written out and destroyed as any other.
  const nlohmann::json copy = frame->value;
  const std::string printed = discord::write_json(copy);
  FUZZ_CHECK(tessaryn::base::parse_json_strict(printed, limits) == copy);
}

void check_payload(std::string_view text) {
  const auto parsed = tessaryn::base::parse_json_strict(text);
  if (!parsed) return;
  const auto payload = discord::deserialize_activity_payload(*parsed);
  if (!payload) {
    FUZZ_CHECK(!payload.error().empty());
    return;
  }
  FUZZ_CHECK(parsed->is_object() || (parsed->is_array() && parsed->size() == 5));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = tessaryn::fuzz::as_text(data, size);
  check_frame(bytes);
  check_payload(bytes);
  return 0;
}
