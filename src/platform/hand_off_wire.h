// The single-instance endpoint apart from how its bytes travel: the framing
// and its bounds, the reading of a message as its bytes come, the places of
// the clients read side by side, the listener thread, and the later copy's
// side of the exchange. The Unix-socket and the named-pipe transports of the
// OS facade are built on it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os.h"

namespace tessaryn::os::hand_off {

using HandOffClock = std::chrono::steady_clock;

// What the endpoint's calls fail with: the reason, as the later copy says it.
template <class T = void>
using Result = std::expected<T, std::string>;
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Clients read side by side. When all places are taken, a new client takes
// the place of the oldest: a later copy sends its message at once, so only
// clients that never finish can be crowded out.
inline constexpr std::size_t kMaxHandOffClients = 16;

// A deadline as the later copy's errors say it: "5 s", "0.5 s".
std::string hand_off_seconds(std::chrono::milliseconds ms);

// Milliseconds left until `deadline` for a wait, rounded up; 0 once it has
// passed, and never more than a minute.
int hand_off_wait_ms(HandOffClock::time_point deadline);

// One message read as its bytes come: the length prefix, then the body.
class HandOffReader {
 public:
  enum class State { More, Done, Drop };

  // How many bytes to read next, at most `limit`; 0 once the message is
  // whole or refused.
  std::size_t wanted(std::size_t limit) const;
  // Takes bytes that were read (no more than wanted() asked for).
  State take(std::string_view bytes);
  State state() const { return state_; }
  // The message body, once Done.
  std::string_view body() const { return std::string_view(bytes_).substr(4); }

 private:
  State settle();
  std::string bytes_;
  State state_ = State::More;
};

// What the running copy does with a message read whole: offers its body to
// `on_message`. True when it was taken: the client is then answered with
// kHandOffAck; otherwise it is closed without a word.
bool offer_hand_off(std::string_view body, const SingleInstanceListener::Receiver& on_message);

// The connected clients of a listener and their deadlines. `Connection`
// closes itself when destroyed.
template <class Connection>
class HandOffClients {
 public:
  struct Client {
    Connection connection;
    HandOffClock::time_point deadline;
    HandOffReader reader;
  };

  // A client just connected; when all places are taken the oldest makes room.
  Client& admit(Connection connection) {
    if (clients_.size() == kMaxHandOffClients) clients_.erase(clients_.begin());
    clients_.push_back(Client{std::move(connection), HandOffClock::now() + kHandOffReadDeadline, {}});
    return clients_.back();
  }
  void drop(std::size_t i) { clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i)); }
  // Drops every client whose deadline has passed.
  void drop_late() {
    const auto now = HandOffClock::now();
    std::erase_if(clients_, [now](const Client& c) { return now >= c.deadline; });
  }
  // The nearest deadline; none (max) without clients.
  HandOffClock::time_point next_deadline() const {
    auto next = HandOffClock::time_point::max();
    for (const auto& c : clients_) next = std::min(next, c.deadline);
    return next;
  }
  std::size_t size() const { return clients_.size(); }
  bool empty() const { return clients_.empty(); }
  Client& operator[](std::size_t i) { return clients_[i]; }

 private:
  std::vector<Client> clients_;
};

// The listener thread: runs `serve` (named where the system names threads)
// with its catch-all: out of memory at worst, and later copies then find no
// one answering.
std::thread start_listener(std::function<void()> serve);
// Waits for the listener to end, or lets it go when called on it (a callback
// that stops the service).
void end_listener(std::thread& listener);

// A later copy's connection to the running copy, as the exchange uses it.
class HandOffLink {
 public:
  enum class Io { Moved, TimedOut, Closed };
  struct Outcome {
    Io io;
    std::size_t bytes = 0;
  };
  virtual ~HandOffLink() = default;
  // Writes some of `bytes`, waiting no later than `until`.
  virtual Outcome write(std::string_view bytes, HandOffClock::time_point until) = 0;
  // Tells the other side that nothing more comes, where the transport can.
  virtual void end_writing() {}
  // Reads some bytes, waiting no later than `until`; Closed at the end.
  virtual Outcome read(std::span<char> buffer, HandOffClock::time_point until) = 0;
};

// The wire form of `body`, or an error when it is too big.
Result<std::string> hand_off_wire(std::string_view body);

// The later copy's exchange over a connection: sends `wire`, then waits for
// the acknowledgement, all before `until` (`deadline` is what the errors say).
Result<> exchange_hand_off(HandOffLink& link, std::string_view wire, HandOffClock::time_point until,
                          std::chrono::milliseconds deadline);

}  // namespace tessaryn::os::hand_off
