/*
 * Talks to the Discord desktop client over its local pipe: packs JSON commands into frames, writes
 * them, and reads and checks the one reply that the opening exchange waits for. Outgoing values
 * pass from write_json through encode_frame to write_all; the reply comes back through read_exact
 * and decode_frame. A DiscordRpcClient owns the pipe handle, and discord_rpc_connect has to give
 * it one before a command can be sent, since the writers answer NotConnected without it. One
 * deadline is handed down to the reads and writes of an exchange, so they share a single time
 * budget.
 */
#include "integrations/discord/discord_ipc.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "framework/error.h"

namespace tessaryn::discord {
namespace {

using Json = nlohmann::json;
using Kind = DiscordRpcError::Kind;

DiscordRpcError error_of(Kind kind, std::string detail = {}) { return DiscordRpcError{kind, std::move(detail)}; }

// System errors that mean the other side has ended the pipe.
constexpr std::int32_t kHandleEof = 38;

std::string custom_detail(std::string_view kind, std::string_view text) {
  return "Custom { kind: " + std::string(kind) + ", error: " + os::quote_debug_text(text) + " }";
}

// The data ended before the whole frame had arrived.
std::unexpected<DiscordRpcError> end_of_data() {
  return std::unexpected(error_of(Kind::ReadError, custom_detail("UnexpectedEof", "failed to fill whole buffer")));
}

std::unexpected<DiscordRpcError> oversized(std::uint32_t length) {
  return std::unexpected(
      error_of(Kind::ReadError, custom_detail("InvalidData", "reply of " + std::to_string(length) + " bytes is too large")));
}

void put_le32(std::string& out, std::uint32_t value) {
  // Lowest byte first whatever the machine's own order: 258 goes out as 02 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint32_t get_le32(std::string_view bytes) {
  std::uint32_t value = 0;
  // Starts at the highest byte, the last one. The unsigned cast keeps a byte such as 0x80 from
  // being sign-extended over the bits already gathered.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return value;
}

std::string frame_header(std::uint32_t opcode, std::size_t length) {
  std::string header;
  put_le32(header, opcode);
  put_le32(header, static_cast<std::uint32_t>(length));
  return header;
}

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

RpcResult<> write_all(DiscordRpcClient& client, std::string_view bytes, Deadline deadline) {
  // A copy of the handle; the client still owns it, so it is not closed here.
  const auto pipe = client.pipe();
  if (!pipe) return std::unexpected(error_of(Kind::NotConnected));
  auto rest = bytes_of(bytes);
  while (!rest.empty()) {
    const std::size_t chunk = std::min<std::size_t>(rest.size(), std::numeric_limits<std::uint32_t>::max());
    auto written = os::write_pipe(*pipe, rest.first(chunk), deadline);
    if (!written) return std::unexpected(error_of(Kind::WriteError, written.error().debug()));
    // A write that takes nothing is an error, since `rest` would not shrink and the loop would
    // make no progress.
    if (*written == 0)
      return std::unexpected(error_of(Kind::WriteError, custom_detail("WriteZero", "failed to write whole buffer")));
    rest = rest.subspan(std::min(*written, rest.size()));
  }
  return {};
}

RpcResult<std::string> read_exact(DiscordRpcClient& client, std::size_t count, Deadline deadline) {
  const auto pipe = client.pipe();
  if (!pipe) return std::unexpected(error_of(Kind::NotConnected));
  std::string out;
  std::array<std::byte, 4096> buffer{};
  while (out.size() < count) {
    // Never asks for more than is still missing, so bytes after this part stay in the pipe. A
    // count of 5000 is asked for as 4096 and, if that arrives whole, 904; a count of 0 reads
    // nothing.
    const std::size_t want = std::min(buffer.size(), count - out.size());
    auto got = os::read_pipe(*pipe, std::span(buffer).first(want), deadline);
    if (!got) {
      const std::int32_t code = got.error().code;
      // A pipe ended by the other side reports the same early end as a read of zero bytes; other
      // system errors keep their own detail.
      if (code == static_cast<std::int32_t>(os::ERROR_BROKEN_PIPE) || code == kHandleEof) return end_of_data();
      return std::unexpected(error_of(Kind::ReadError, got.error().debug()));
    }
    if (*got == 0) return end_of_data();
    out.append(reinterpret_cast<const char*>(buffer.data()), std::min(*got, want));
  }
  return out;
}

// A frame goes out as one write of header and body together: the Discord
// side may read the header and then the body in one read that does not
// wait, and drop the connection when the body is not there yet. A write the
// pipe takes only in part is finished before anything else is sent.
RpcResult<> send_frame(DiscordRpcClient& client, std::uint32_t opcode, std::string_view body, Deadline deadline) {
  return write_all(client, encode_frame(opcode, body), deadline);
}

RpcResult<> send(DiscordRpcClient& client, const Json& value, std::uint32_t opcode, Deadline deadline) {
  return send_frame(client, opcode, write_json(value), deadline);
}

RpcResult<> recv(DiscordRpcClient& client, Deadline deadline) {
  auto header_bytes = read_exact(client, kFrameHeaderSize, deadline);
  if (!header_bytes) return std::unexpected(std::move(header_bytes.error()));
  const FrameHeader header = decode_frame_header(*header_bytes);
  // Must come before the body is read, as the length is the peer's word: 16384 is still read,
  // 16385 is refused. The refused body stays in the pipe, so the connection is no longer at a
  // frame boundary.
  if (header.length > kMaxReplyLength) return oversized(header.length);
  auto body = read_exact(client, header.length, deadline);
  if (!body) return std::unexpected(std::move(body.error()));
  // The opcode and the value are not looked at.
  if (auto frame = decode_frame(*header_bytes + *body); !frame) return std::unexpected(std::move(frame.error()));
  return {};
}

RpcResult<> open_pipe(DiscordRpcClient& client) {
  // The lowest number that opens wins, and the reasons for the others failing are dropped. If none
  // opens, a pipe the client already held stays in place.
  for (unsigned n = 0; n <= 9; ++n) {
    if (auto pipe = os::open_discord_pipe(n)) {
      client.replace_pipe(*pipe);
      return {};
    }
  }
  return std::unexpected(error_of(Kind::IPCConnectionFailed));
}

RpcResult<> send_activity_command(DiscordRpcClient& client, Json activity, Deadline deadline) {
  Json command = {
      {"cmd", "SET_ACTIVITY"},
      {"args", {{"pid", os::get_current_process_id()}, {"activity", std::move(activity)}}},
      {"nonce", new_nonce()},
  };
  return send(client, command, OPCODE_FRAME, deadline);
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

std::string_view DiscordRpcError::display_text() const {
  switch (kind) {
    case Kind::IPCConnectionFailed: return "failed to connect to IPC socket";
    case Kind::NotConnected: return "not connected to IPC socket";
    case Kind::WriteError: return "failed to write to IPC socket";
    case Kind::ReadError: return "failed to read to IPC socket";
    case Kind::RecvUtf8Response: return "failed to recieve valid UTF-8 response";
    case Kind::JsonParseResponse: return "failed to parse response json";
  }
  return {};
}

std::string DiscordRpcError::debug_text() const {
  switch (kind) {
    case Kind::IPCConnectionFailed: return "IPCConnectionFailed";
    case Kind::NotConnected: return "NotConnected";
    case Kind::WriteError: return "WriteError(" + detail + ")";
    case Kind::ReadError: return "ReadError(" + detail + ")";
    case Kind::RecvUtf8Response: return "RecvUtf8Response";
    case Kind::JsonParseResponse: return "JsonParseResponse";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Frames

std::string encode_frame(std::uint32_t opcode, std::string_view body) {
  // The length counts the body's bytes, not its characters. Opcode 2 with the body {} gives 02 00
  // 00 00 02 00 00 00 7B 7D.
  std::string frame = frame_header(opcode, body.size());
  frame.append(body);
  return frame;
}

FrameHeader decode_frame_header(std::string_view bytes) {
  return FrameHeader{get_le32(bytes.substr(0, 4)), get_le32(bytes.substr(4, 4))};
}

RpcResult<Json> check_reply_body(std::string_view body) {
  // A lossy conversion that changes nothing means the bytes were valid UTF-8. Done before parsing,
  // so that bad bytes are reported as such and not as bad JSON.
  if (base::utf8_lossy(body) != body) return std::unexpected(error_of(Kind::RecvUtf8Response));
  auto value = base::parse_json_strict(body, base::JsonLimits{.max_depth = kMaxReplyDepth, .max_bytes = kMaxReplyLength});
  if (!value) return std::unexpected(error_of(Kind::JsonParseResponse));
  return std::move(*value);
}

RpcResult<DecodedFrame> decode_frame(std::string_view bytes) {
  if (bytes.size() < kFrameHeaderSize) return end_of_data();
  const FrameHeader header = decode_frame_header(bytes);
  if (header.length > kMaxReplyLength) return oversized(header.length);
  // The size test above keeps this subtraction from wrapping below zero.
  if (bytes.size() - kFrameHeaderSize < header.length) return end_of_data();
  // A view into `bytes`, so the returned body lives only as long as the caller's buffer. recv
  // passes a temporary and must not use the body afterwards.
  const std::string_view body = bytes.substr(kFrameHeaderSize, header.length);
  auto value = check_reply_body(body);
  if (!value) return std::unexpected(std::move(value.error()));
  return DecodedFrame{header, body, std::move(*value), kFrameHeaderSize + header.length};
}

// With the replace handler, invalid UTF-8 in a string goes out as U+FFFD; the default handler
// would throw.
std::string write_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---------------------------------------------------------------------------
// Activities

PresenceActivity activity_set_assets(PresenceActivity activity, PresenceAssets assets) {
  activity.assets = std::move(assets);
  return activity;
}

Json activity_json(const PresenceActivity& activity) {
  Json out = Json::object();
  // A part that is set but has no members is still written, as an empty object.
  if (activity.assets) {
    Json assets = Json::object();
    if (activity.assets->large_image) assets["large_image"] = *activity.assets->large_image;
    if (activity.assets->large_text) assets["large_text"] = *activity.assets->large_text;
    out["assets"] = std::move(assets);
  }
  if (activity.details) out["details"] = *activity.details;
  if (activity.state) out["state"] = *activity.state;
  if (activity.timestamps) {
    Json timestamps = Json::object();
    if (activity.timestamps->start) timestamps["start"] = *activity.timestamps->start;
    out["timestamps"] = std::move(timestamps);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The connection

DiscordRpcClient::~DiscordRpcClient() {
  if (pipe_) os::close_pipe(*pipe_);
}

// The exchange empties the source. A moved-from optional would still hold the handle, and both
// destructors would then close it.
DiscordRpcClient::DiscordRpcClient(DiscordRpcClient&& other) noexcept
    : pipe_(std::exchange(other.pipe_, std::nullopt)), client_id_(std::move(other.client_id_)) {}

DiscordRpcClient& DiscordRpcClient::operator=(DiscordRpcClient&& other) noexcept {
  // Without this test a self-move would close the pipe and then keep the dead handle.
  if (this != &other) {
    if (pipe_) os::close_pipe(*pipe_);
    pipe_ = std::exchange(other.pipe_, std::nullopt);
    client_id_ = std::move(other.client_id_);
  }
  return *this;
}

void DiscordRpcClient::replace_pipe(os::PipeHandle pipe) {
  // The handle passed in must not be the one already held, which is closed here.
  if (pipe_) os::close_pipe(*pipe_);
  pipe_ = pipe;
}

// The handshake has to be the first frame on a new pipe. The deadline covers the write and the
// reply, while opening the pipe takes none.
RpcResult<> discord_rpc_connect(DiscordRpcClient& client, Deadline deadline) {
  if (auto opened = open_pipe(client); !opened) return opened;
  if (auto sent = send(client, Json{{"v", 1}, {"client_id", client.client_id()}}, OPCODE_HANDSHAKE, deadline); !sent)
    return sent;
  return recv(client, deadline);
}

RpcResult<> set_activity(DiscordRpcClient& client, PresenceActivity activity, Deadline deadline) {
  return send_activity_command(client, activity_json(activity), deadline);
}

RpcResult<> clear_activity(DiscordRpcClient& client, Deadline deadline) {
  // nullptr becomes a JSON null, so the command still carries an `activity` member, which is what
  // clears the presence.
  return send_activity_command(client, nullptr, deadline);
}

RpcResult<> discord_rpc_close(DiscordRpcClient& client, Deadline deadline) {
  // The handle itself is not closed here; that is left to the client's destructor or to
  // replace_pipe.
  if (!client.pipe()) return std::unexpected(error_of(Kind::NotConnected));
  (void)send_frame(client, OPCODE_CLOSE, "{}", deadline);
  return {};
}

std::string new_nonce() {
  std::array<unsigned char, 16> bytes{};
  if (auto filled = os::system_random(std::as_writable_bytes(std::span(bytes))); !filled)
    fw::fatal("could not retreive random bytes for uuid: " + filled.error().text());
  // The high half of byte 6 holds the version: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 hold the variant, 10 in binary: 0xFF becomes 0xBF, so this digit is
  // 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out = base::hex_lower(std::as_bytes(std::span(bytes)));
  // From right to left, so that an inserted dash does not shift the places still to come. The 32
  // digits end up in groups of 8, 4, 4, 4 and 12.
  for (const std::size_t at : {20, 16, 12, 8}) out.insert(at, 1, '-');
  return out;
}

}  // namespace tessaryn::discord
