// The single-instance hand-off against peers that misbehave, slow, lying,
// malformed or silent, on either side of the connection: one set of cases
// for every transport. A driver includes this header and instantiates the
// suite with its transport type T, which offers:
//   static std::filesystem::path endpoint();  a fresh address for this test
//   static void release(path);                  removes what endpoint() made
//   class Peer          a client connected to an address: send(bytes) and
//                       answer(timeout), what came until the other side
//                       closed, or none when it is still open at the timeout
//   class FakeCopy      listens at an address in a running copy's place:
//                       serve(behaviour) takes one client on its own thread,
//                       reads its whole message and then behaves as told
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/single_instance.h"

namespace tessaryn::testing::hand_off {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace si = fw::detail;

inline std::string frame(std::string_view body, std::uint32_t length) {
  std::string out{char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
  return out + std::string(body);
}
inline std::string frame(std::string_view body) { return frame(body, static_cast<std::uint32_t>(body.size())); }

// The length a frame's first four bytes give.
inline std::size_t frame_length(std::string_view header) {
  const auto* b = reinterpret_cast<const unsigned char*>(header.data());
  return (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
}

struct BadClient {
  const char* name;
  std::string bytes;
  bool waits_for_deadline;  // an unfinished message is dropped only at its deadline
};

inline std::vector<BadClient> bad_clients() {
  return {
      {"one byte, then silence", std::string(1, '\0'), true},
      {"half a body", frame(R"({"args":["x"],"cwd":"/"})").substr(0, 12), true},
      {"a length of 4 GiB", frame("", 0xffffffffu), false},
      {"a length past the limit", frame("", std::uint32_t(si::kMaxHandOffBody + 1)), false},
      {"not JSON", frame("args=x"), false},
      {"deeply nested", frame(std::string(100000, '[')), false},
      {"too deep for a hand-off", frame(R"({"args":[["x"]],"cwd":"/"})"), false},
      {"trailing text", frame(R"({"args":["x"],"cwd":"/"} x)"), false},
      {"no working directory", frame(R"({"args":["x"]})"), false},
  };
}

// What a fake running copy does once it has read a later copy's message.
struct FakeBehaviour {
  const char* name;
  std::string reply;  // written before closing; none: it closes without a word
  bool silent;        // neither answers nor closes for a second
  const char* error;  // what the later copy is told, with a deadline of 0.5 s
};

inline std::vector<FakeBehaviour> fake_running_copies() {
  return {
      {"reads and never answers", "", true, "no acknowledgement within 0.5 s"},
      {"closes without a word", "", false, "no acknowledgement"},
      {"answers something else", "no", false, "no acknowledgement"},
  };
}

template <class T>
class HandOffTest : public ::testing::Test {
 protected:
  ~HandOffTest() override { T::release(path_); }

  // A running copy at `path_` that takes every message, or none.
  std::shared_ptr<os::SingleInstanceListener> listen(bool take = true) {
    auto started = si::start_single_instance(path_, {{"first"}, "/"}, [this, take](si::HandOff m) {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(m));
      return take;
    });
    EXPECT_TRUE(started && started->listener) << (started ? "a copy answered" : started.error().text);
    return started ? started->listener : nullptr;
  }
  std::vector<std::vector<std::string>> received() {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> args;
    for (const auto& m : received_) args.push_back(m.args);
    return args;
  }

  std::string cwd_of_first() {
    std::lock_guard lock(mu_);
    return received_.empty() ? std::string() : received_.front().cwd;
  }

  const std::filesystem::path path_ = T::endpoint();
  std::mutex mu_;
  std::vector<si::HandOff> received_;
};

TYPED_TEST_SUITE_P(HandOffTest);

TYPED_TEST_P(HandOffTest, BadClientsAreDroppedAndHoldNoHandOffUp) {
  auto running = this->listen();
  ASSERT_TRUE(running);
  const auto bad = bad_clients();
  std::vector<std::unique_ptr<typename TypeParam::Peer>> peers;
  for (const auto& b : bad) {
    peers.push_back(std::make_unique<typename TypeParam::Peer>(this->path_));
    peers.back()->send(b.bytes);
  }

  const auto before = Clock::now();
  auto sent = si::send_hand_off(this->path_, {{"prog", "tessaryn://nav?to=/mdt"}, "/home"});
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_TRUE(*sent);
  EXPECT_LT(Clock::now() - before, 1s) << "the hand-off waited for another client";
  EXPECT_EQ(this->received(), (std::vector<std::vector<std::string>>{{"prog", "tessaryn://nav?to=/mdt"}}));
  EXPECT_EQ(this->cwd_of_first(), "/home");

  for (std::size_t i = 0; i < bad.size(); ++i) {
    auto answer = peers[i]->answer(bad[i].waits_for_deadline ? si::kHandOffReadDeadline + 1s : 500ms);
    ASSERT_TRUE(answer) << bad[i].name << ": still connected";
    EXPECT_EQ(*answer, "") << bad[i].name << ": acknowledged";
  }
  EXPECT_EQ(this->received().size(), 1u);
}

// More clients that never finish than there are places: a hand-off behind
// them still goes through at once.
TYPED_TEST_P(HandOffTest, AFloodOfTricklersDoesNotHoldAHandOffUp) {
  auto running = this->listen();
  ASSERT_TRUE(running);
  std::vector<std::unique_ptr<typename TypeParam::Peer>> tricklers;
  for (int i = 0; i < 40; ++i) {
    tricklers.push_back(std::make_unique<typename TypeParam::Peer>(this->path_));
    tricklers.back()->send(std::string(1, '\0'));
  }
  const auto before = Clock::now();
  auto sent = si::send_hand_off(this->path_, {{"prog", "late"}, "/"});
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_TRUE(*sent);
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_EQ(this->received().size(), 1u);
}

// Running copies that do not take the message: the later copy's exchange
// ends within its deadline with an error, never as a success.
TYPED_TEST_P(HandOffTest, ALaterCopyIsToldWhenTheRunningOneDidNotTakeItsArguments) {
  for (const auto& c : fake_running_copies()) {
    typename TypeParam::FakeCopy fake(this->path_);
    fake.serve(c);
    const auto before = Clock::now();
    auto sent = si::send_hand_off(this->path_, {{"prog"}, "/"}, 500ms);
    EXPECT_LT(Clock::now() - before, 900ms) << c.name;
    ASSERT_FALSE(sent.has_value()) << c.name;
    EXPECT_EQ(sent.error().text, c.error) << c.name;
  }

  // A real running copy that refuses the message (it is ending) says nothing either.
  auto refusing = this->listen(false);
  ASSERT_TRUE(refusing);
  auto sent = si::send_hand_off(this->path_, {{"prog"}, "/"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text, "no acknowledgement");
}

// Copies that start together: one becomes the running copy, and every other
// hands its arguments to it.
TYPED_TEST_P(HandOffTest, CopiesStartingTogetherFindOneRunningCopy) {
  constexpr int kCopies = 6;
  std::mutex mu;
  std::vector<std::shared_ptr<os::SingleInstanceListener>> listeners;
  std::vector<std::string> handed, errors;
  std::vector<std::thread> copies;
  for (int i = 0; i < kCopies; ++i) {
    copies.emplace_back([&, i] {
      const std::string name = "copy " + std::to_string(i);
      auto started = si::start_single_instance(this->path_, {{name}, "/"}, [this](si::HandOff m) {
        std::lock_guard lock(this->mu_);
        this->received_.push_back(std::move(m));
        return true;
      });
      std::lock_guard lock(mu);
      if (!started) errors.push_back(name + ": " + started.error().text);
      else if (started->listener) listeners.push_back(started->listener);
      else if (!started->hand_off) errors.push_back(name + ": " + started->hand_off.error().text);
      else handed.push_back(name);
    });
  }
  for (auto& t : copies) t.join();
  EXPECT_EQ(errors, std::vector<std::string>{});
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(handed.size(), std::size_t{kCopies - 1});
  std::vector<std::string> got;
  for (const auto& args : this->received()) got.push_back(args.at(0));
  std::sort(got.begin(), got.end());
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(got, handed);
}

REGISTER_TYPED_TEST_SUITE_P(HandOffTest, BadClientsAreDroppedAndHoldNoHandOffUp, AFloodOfTricklersDoesNotHoldAHandOffUp,
                            ALaterCopyIsToldWhenTheRunningOneDidNotTakeItsArguments,
                            CopiesStartingTogetherFindOneRunningCopy);

}  // namespace tessaryn::testing::hand_off
