// One running copy per user and application identifier, over the OS
// facade's single-instance endpoint: a later copy sends the running copy its
// arguments and working directory, as a JSON body, and waits for the running
// copy's acknowledgement.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error.h"
#include "platform/os.h"

namespace tessaryn::fw::detail {

struct HandOff {
  std::vector<std::string> args;
  std::string cwd;
};

// The endpoint's bounds (see os.h).
using os::kHandOffAck;
using os::kHandOffDeadline;
using os::kHandOffReadDeadline;
using os::kMaxHandOffBody;

// The body: {"args":[...],"cwd":"..."}.
std::string encode_hand_off_body(const HandOff& message);
Result<HandOff> decode_hand_off_body(std::string_view body);

// Sends `message` to the copy listening at `endpoint` and waits for its
// acknowledgement, all within `deadline`. False when none listens; an error
// when one listens but does not acknowledge in time (or the message is too big).
Result<bool> send_hand_off(const std::filesystem::path& endpoint, const HandOff& message,
                           std::chrono::milliseconds deadline = kHandOffDeadline);

// Called on the listener thread with each message read whole and decoded;
// true when the message was taken (the sender then gets its acknowledgement).
// A body that does not decode is not taken.
using HandOffCallback = std::function<bool(HandOff message)>;

// What start_single_instance found: this copy listens (`listener`), or a
// running copy answered at the endpoint and `hand_off` tells whether it took
// `own`.
struct SingleInstanceStart {
  std::shared_ptr<os::SingleInstanceListener> listener;
  Result<void> hand_off;
};

// Listens at `endpoint` unless a running copy answers there; then `own` is
// handed to it.
Result<SingleInstanceStart> start_single_instance(const std::filesystem::path& endpoint, const HandOff& own,
                                                  HandOffCallback on_message);

}  // namespace tessaryn::fw::detail
