// The program's side of the local exchange with the Discord desktop client:
// frames on the client's pipe (opcode, body length, JSON body), the opening
// exchange, Rich Presence commands and the closing frame. Every operation is
// synchronous on the calling thread and ends by its deadline; a client has no
// lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/os.h"

namespace tessaryn::discord {

// ---------------------------------------------------------------------------
// Errors

struct DiscordRpcError {
  enum class Kind { IPCConnectionFailed, NotConnected, WriteError, ReadError, RecvUtf8Response, JsonParseResponse };
  Kind kind;
  // WriteError and ReadError: what went wrong underneath, in its debug form.
  std::string detail;

  // "failed to connect to IPC socket", ...: the fixed text of the kind alone.
  std::string_view display_text() const;
  // The kind's name, for WriteError and ReadError followed by the detail in
  // parentheses: `WriteError(Os { code: 232, kind: BrokenPipe, message: "..." })`.
  std::string debug_text() const;
};

template <class T = void>
using RpcResult = std::expected<T, DiscordRpcError>;

// ---------------------------------------------------------------------------
// Frames

inline constexpr std::uint32_t OPCODE_HANDSHAKE = 0;
inline constexpr std::uint32_t OPCODE_FRAME = 1;
inline constexpr std::uint32_t OPCODE_CLOSE = 2;

inline constexpr std::size_t kFrameHeaderSize = 8;
// The largest reply body read. The Discord client's answer to the opening
// message (its READY event, or an error) is well under two kilobytes; a
// longer declared length fails the read before any of the body is taken.
inline constexpr std::uint32_t kMaxReplyLength = 16 * 1024;
// Arrays and objects nest at most this deep in a reply.
inline constexpr std::size_t kMaxReplyDepth = 127;

// One exchange (a connect with its opening reply and one command, or a
// command on the held connection, with the closing frame after a failure)
// gives up once this much time has passed since it began, however the peer
// spaces its bytes, so a silent Discord client cannot hold up the commands
// queued behind it.
inline constexpr std::chrono::milliseconds kExchangeTimeLimit{2000};
using Deadline = os::PipeDeadline;
inline Deadline exchange_deadline() { return std::chrono::steady_clock::now() + kExchangeTimeLimit; }

struct FrameHeader {
  std::uint32_t opcode = 0;
  std::uint32_t length = 0;
};

// The 8-byte header (both fields unsigned 32-bit little-endian) and the body.
std::string encode_frame(std::uint32_t opcode, std::string_view body);
// `bytes` holds at least kFrameHeaderSize bytes.
FrameHeader decode_frame_header(std::string_view bytes);
// A reply body: UTF-8 holding exactly one JSON value, with only space, tab,
// line feed and carriage return around it and at most 127 levels of nesting.
RpcResult<nlohmann::json> check_reply_body(std::string_view body);

// One whole frame at the front of `bytes`, as a reply is read from the pipe.
struct DecodedFrame {
  FrameHeader header;
  std::string_view body;
  nlohmann::json value;  // the body's value
  std::size_t size = 0;  // header and body
};
RpcResult<DecodedFrame> decode_frame(std::string_view bytes);

// The compact JSON text the program writes: members in ascending byte order
// of their names, strings escaped only where JSON requires it.
std::string write_json(const nlohmann::json& value);

// ---------------------------------------------------------------------------
// Activities; an unset part is left out of the message.

struct PresenceAssets {
  std::optional<std::string> large_image;
  std::optional<std::string> large_text;
};

struct PresenceTimestamps {
  std::optional<std::int64_t> start;
};

struct PresenceActivity {
  std::optional<PresenceAssets> assets;
  std::optional<std::string> details;
  std::optional<std::string> state;
  std::optional<PresenceTimestamps> timestamps;
};

// The activity with its assets replaced.
PresenceActivity activity_set_assets(PresenceActivity activity, PresenceAssets assets);
nlohmann::json activity_json(const PresenceActivity& activity);

// ---------------------------------------------------------------------------
// The connection

class DiscordRpcClient {
 public:
  // No I/O: the client has no pipe until discord_rpc_connect opens one.
  explicit DiscordRpcClient(std::string client_id) : client_id_(std::move(client_id)) {}
  // Closes the pipe handle, writing nothing.
  ~DiscordRpcClient();
  DiscordRpcClient(DiscordRpcClient&& other) noexcept;
  DiscordRpcClient& operator=(DiscordRpcClient&& other) noexcept;
  DiscordRpcClient(const DiscordRpcClient&) = delete;
  DiscordRpcClient& operator=(const DiscordRpcClient&) = delete;

  const std::string& client_id() const { return client_id_; }
  std::optional<os::PipeHandle> pipe() const { return pipe_; }
  // Takes `pipe`, closing the one held before.
  void replace_pipe(os::PipeHandle pipe);

 private:
  std::optional<os::PipeHandle> pipe_;
  std::string client_id_;
};

// Each operation's reads and writes give up at `deadline` (ReadError or
// WriteError carrying the time-out); a caller that makes several in one
// exchange passes them the same deadline.

// Opens the first of discord-ipc-0 … 9 that opens, sends the opening message
// and reads one reply frame, whose content is not looked at. After a failure
// past the open the pipe stays open in the client.
RpcResult<> discord_rpc_connect(DiscordRpcClient& client, Deadline deadline = exchange_deadline());
// One SET_ACTIVITY command with the activity (or null) and a new nonce;
// success once the whole frame is written. Nothing is read.
RpcResult<> set_activity(DiscordRpcClient& client, PresenceActivity activity, Deadline deadline = exchange_deadline());
RpcResult<> clear_activity(DiscordRpcClient& client, Deadline deadline = exchange_deadline());
// The closing frame; a failed write is not reported. NotConnected without a pipe.
RpcResult<> discord_rpc_close(DiscordRpcClient& client, Deadline deadline = exchange_deadline());

// A random (version 4) UUID in lower-case hexadecimal, 36 characters.
std::string new_nonce();

}  // namespace tessaryn::discord
