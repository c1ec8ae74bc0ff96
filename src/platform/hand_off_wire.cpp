/*
 * Carries one message as a four-byte length, highest byte first, followed by the body. The sender
 * builds this with hand_off_wire, and exchange_hand_off writes it out, ends its writing side and
 * waits for the acknowledgement. The receiver reads what HandOffReader::wanted asks for, passes it
 * to take until the state is Done or Drop, and hands a finished body to offer_hand_off.
 */
#include "platform/hand_off_wire.h"

#include <cstdint>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace tessaryn::os::hand_off {
namespace {

// Needs at least four bytes. They are read as unsigned so that values above 127 do not turn
// negative; 0, 0, 1, 2 gives 258.
std::size_t body_length(std::string_view header) {
  const auto* b = reinterpret_cast<const unsigned char*>(header.data());
  return (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
}

}  // namespace

std::string hand_off_seconds(std::chrono::milliseconds ms) {
  std::string text = std::to_string(ms.count() / 1000);
  if (ms.count() % 1000) {
    text += '.';
    // Cut to one decimal, not rounded: 1250 ms gives "1.2 s".
    text += std::to_string(ms.count() % 1000 / 100);
  }
  text += " s";
  return text;
}

int hand_off_wait_ms(HandOffClock::time_point deadline) {
  // Rounding up keeps a remainder under a millisecond from becoming a zero wait before the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - HandOffClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

std::size_t HandOffReader::wanted(std::size_t limit) const {
  if (state_ != State::More) return 0;
  // Asks for the prefix alone first, so no read runs past the message. With 2 bytes held it wants
  // 2; with a prefix of 10 just complete it wants 10.
  const std::size_t whole = bytes_.size() < 4 ? 4 : 4 + body_length(bytes_);
  return std::min(limit, whole - bytes_.size());
}

HandOffReader::State HandOffReader::take(std::string_view bytes) {
  if (state_ == State::More) {
    bytes_.append(bytes);
    state_ = settle();
  }
  return state_;
}

HandOffReader::State HandOffReader::settle() {
  if (bytes_.size() < 4) return State::More;
  const std::size_t body = body_length(bytes_);
  // Checked once the prefix is in, before any of the body is requested.
  if (body > kMaxHandOffBody) return State::Drop;
  // An empty body is Done at four bytes.
  return bytes_.size() == 4 + body ? State::Done : State::More;
}

std::thread start_listener(std::function<void()> serve) {
  return std::thread([serve = std::move(serve)] {
#if !defined(_WIN32)
    pthread_setname_np(pthread_self(), "single-instance");
#endif
    // An exception leaving the thread's function would end the whole program.
    try {
      serve();
    } catch (...) {
    }
  });
}

void end_listener(std::thread& listener) {
  if (!listener.joinable()) return;
  // A thread cannot join itself.
  if (listener.get_id() == std::this_thread::get_id())
    listener.detach();
  else
    listener.join();
}

bool offer_hand_off(std::string_view body, const SingleInstanceListener::Receiver& on_message) {
  try {
    return on_message(body);
  } catch (...) {
    return false;
  }
}

Result<std::string> hand_off_wire(std::string_view body) {
  if (body.size() > kMaxHandOffBody) return fail("the arguments are too long");
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string wire;
  wire.reserve(4 + body.size());
  wire.push_back(static_cast<char>((n >> 24) & 0xff));
  wire.push_back(static_cast<char>((n >> 16) & 0xff));
  wire.push_back(static_cast<char>((n >> 8) & 0xff));
  wire.push_back(static_cast<char>(n & 0xff));
  wire += body;
  return wire;
}

Result<> exchange_hand_off(HandOffLink& link, std::string_view wire, HandOffClock::time_point until,
                          std::chrono::milliseconds deadline) {
  using Io = HandOffLink::Io;
  while (!wire.empty()) {
    auto put = link.write(wire, until);
    if (put.io == Io::TimedOut) return fail("the arguments were not read within " + hand_off_seconds(deadline));
    // A write that moves nothing counts as closed; otherwise the loop could repeat without
    // progress.
    if (put.io == Io::Closed || put.bytes == 0) return fail("the connection closed before the arguments were sent");
    wire.remove_prefix(std::min(put.bytes, wire.size()));
  }
  link.end_writing();

  std::string answer;
  while (answer.size() < kHandOffAck.size()) {
    char buffer[8];
    auto got = link.read(std::span(buffer, std::min(sizeof buffer, kHandOffAck.size() - answer.size())), until);
    if (got.io == Io::TimedOut) return fail("no acknowledgement within " + hand_off_seconds(deadline));
    if (got.io == Io::Closed) break;
    answer.append(buffer, got.bytes);
  }
  // Also catches a connection closed after only part of the acknowledgement.
  if (answer != kHandOffAck) return fail("no acknowledgement");
  return {};
}

}  // namespace tessaryn::os::hand_off
