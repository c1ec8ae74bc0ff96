// One running copy per user and application identifier: the first copy listens
// on a Unix socket; a later copy sends it its arguments and working directory
// and waits for the running copy's acknowledgement.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error.h"

namespace tessaryn::fw::detail {

struct HandOff {
  std::vector<std::string> args;
  std::string cwd;
};

// The socket of `identifier`: in $XDG_RUNTIME_DIR, else in a private folder
// (mode 0700, owned by the user) under /tmp, which is made when missing.
Result<std::filesystem::path> single_instance_socket_path(std::string_view identifier);

// The wire form: a 4-byte big-endian length, then {"args":[...],"cwd":"..."}
// of at most kMaxHandOffBody bytes. The running copy answers a message it has
// taken with kHandOffAck and closes; anything else it just closes.
inline constexpr std::size_t kMaxHandOffBody = std::size_t{1} << 20;
inline constexpr std::string_view kHandOffAck = "ok";
// How long the running copy waits for one whole message from a client, and
// how long a later copy waits for the whole exchange, connection included.
inline constexpr std::chrono::milliseconds kHandOffReadDeadline{3000};
inline constexpr std::chrono::milliseconds kHandOffDeadline{5000};

std::string encode_hand_off(const HandOff& message);
Result<HandOff> decode_hand_off_body(std::string_view body);

// Sends `message` to the copy listening at `path` and waits for its
// acknowledgement, all within `deadline`. False when none listens; an error
// when one listens but does not acknowledge in time (or the message is too big).
Result<bool> send_hand_off(const std::filesystem::path& path, const HandOff& message,
                           std::chrono::milliseconds deadline = kHandOffDeadline);

class SingleInstance {
 public:
  // Called on the listener thread with each message read whole; true when the
  // message was taken (the sender then gets its acknowledgement).
  using Callback = std::function<bool(HandOff message)>;

  // What start found: this copy listens (`listener`), or a running copy
  // answered at `path` and `hand_off` tells whether it took `own`.
  struct Started {
    std::shared_ptr<SingleInstance> listener;
    Result<void> hand_off;
  };

  // Listens at `path` unless a running copy answers there; then `own` is
  // handed to it. Clients are served side by side, each within the read
  // deadline, so a slow one delays no other.
  static Result<Started> start(const std::filesystem::path& path, const HandOff& own, Callback on_message);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Stops listening and removes the socket; safe to call more than once.
  void stop();

  struct State;

 private:
  explicit SingleInstance(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tessaryn::fw::detail
