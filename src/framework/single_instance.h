// One running copy per user and application identifier: the first copy listens
// on a Unix socket; a later copy sends it its arguments and working directory.
#pragma once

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

// The wire form: a 4-byte big-endian length, then {"args":[...],"cwd":"..."}.
std::string encode_hand_off(const HandOff& message);
Result<HandOff> decode_hand_off_body(std::string_view body);

// Sends `message` to the copy listening at `path`. False when none listens.
Result<bool> send_hand_off(const std::filesystem::path& path, const HandOff& message);

class SingleInstance {
 public:
  using Callback = std::function<void(HandOff message)>;

  // Listens at `path` unless a running copy answers there; then the message is
  // handed to it and the result is none.
  static Result<std::shared_ptr<SingleInstance>> start(const std::filesystem::path& path, const HandOff& own,
                                                        Callback on_message);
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
