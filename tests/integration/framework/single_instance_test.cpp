// The single-instance hand-off against peers that misbehave: slow, lying,
// malformed or silent, on either side of the socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "framework/single_instance.h"

namespace tessaryn::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace si = fw::detail;

sockaddr_un address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A connected peer that sends what it is told and otherwise just holds on.
struct Peer {
  int fd = -1;
  explicit Peer(const std::filesystem::path& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    auto addr = address(path);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  ~Peer() { ::close(fd); }
  Peer(const Peer&) = delete;
  void send(std::string_view bytes) const { EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Everything the other side writes until it closes, or none when it keeps
  // the connection open past `timeout`.
  std::optional<std::string> answer(std::chrono::milliseconds timeout) const {
    std::string got;
    const auto until = Clock::now() + timeout;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buffer[64];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
};

std::string frame(std::string_view body, std::uint32_t length) {
  std::string out{char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
  return out + std::string(body);
}
std::string frame(std::string_view body) { return frame(body, static_cast<std::uint32_t>(body.size())); }

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("si-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A running copy at `path()` that takes every message.
  std::shared_ptr<si::SingleInstance> listen(bool take = true) {
    auto started = si::SingleInstance::start(path(), {{"first"}, "/"}, [this, take](si::HandOff m) {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(m.args));
      return take;
    });
    EXPECT_TRUE(started && started->listener) << (started ? "a copy answered" : started.error().text);
    return started ? started->listener : nullptr;
  }
  std::vector<std::vector<std::string>> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::filesystem::path path() const { return dir_ / "app.sock"; }

  std::filesystem::path dir_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> received_;
};

TEST_F(SingleInstanceTest, BadClientsAreDroppedAndHoldNoHandOffUp) {
  auto running = listen();
  ASSERT_TRUE(running);
  std::string deep(100000, '[');
  struct Bad {
    const char* name;
    std::string bytes;
    bool waits_for_deadline;  // an unfinished message is dropped only at its deadline
  };
  const Bad bad[] = {
      {"one byte, then silence", std::string(1, '\0'), true},
      {"half a body", frame(R"({"args":["x"],"cwd":"/"})").substr(0, 12), true},
      {"a length of 4 GiB", frame("", 0xffffffffu), false},
      {"a length past the limit", frame("", std::uint32_t(si::kMaxHandOffBody + 1)), false},
      {"not JSON", frame("args=x"), false},
      {"deeply nested", frame(deep), false},
      {"too deep for a hand-off", frame(R"({"args":[["x"]],"cwd":"/"})"), false},
      {"trailing text", frame(R"({"args":["x"],"cwd":"/"} x)"), false},
      {"no working directory", frame(R"({"args":["x"]})"), false},
  };
  std::vector<std::unique_ptr<Peer>> peers;
  for (const auto& b : bad) {
    peers.push_back(std::make_unique<Peer>(path()));
    peers.back()->send(b.bytes);
  }

  const auto before = Clock::now();
  auto sent = si::send_hand_off(path(), {{"prog", "tessaryn://nav?to=/mdt"}, "/home"});
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_TRUE(*sent);
  EXPECT_LT(Clock::now() - before, 1s) << "the hand-off waited for another client";
  EXPECT_EQ(received(), (std::vector<std::vector<std::string>>{{"prog", "tessaryn://nav?to=/mdt"}}));

  for (std::size_t i = 0; i < std::size(bad); ++i) {
    auto answer = peers[i]->answer(bad[i].waits_for_deadline ? si::kHandOffReadDeadline + 1s : 500ms);
    ASSERT_TRUE(answer) << bad[i].name << ": still connected";
    EXPECT_EQ(*answer, "") << bad[i].name << ": acknowledged";
  }
  EXPECT_EQ(received().size(), 1u);
}

// More clients that never finish than there are places: a hand-off behind
// them still goes through at once.
TEST_F(SingleInstanceTest, AFloodOfTricklersDoesNotHoldAHandOffUp) {
  auto running = listen();
  ASSERT_TRUE(running);
  std::vector<std::unique_ptr<Peer>> tricklers;
  for (int i = 0; i < 40; ++i) {
    tricklers.push_back(std::make_unique<Peer>(path()));
    tricklers.back()->send(std::string(1, '\0'));
  }
  const auto before = Clock::now();
  auto sent = si::send_hand_off(path(), {{"prog", "late"}, "/"});
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_TRUE(*sent);
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_EQ(received().size(), 1u);
}

// Running copies that do not take the message: the later copy's exchange
// ends within its deadline with an error, never as a success.
TEST_F(SingleInstanceTest, ALaterCopyIsToldWhenTheRunningOneDidNotTakeItsArguments) {
  struct Case {
    const char* name;
    std::string reply;  // what a fake running copy answers after reading the message; none: it stays silent
    bool silent;
    const char* error;
  };
  const Case cases[] = {
      {"reads and never answers", "", true, "no acknowledgement within 0.5 s"},
      {"closes without a word", "", false, "no acknowledgement"},
      {"answers something else", "no", false, "no acknowledgement"},
  };
  for (const auto& c : cases) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = address(path());
    ::unlink(path().c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::thread fake([&] {
      int client = ::accept(listener, nullptr, nullptr);
      char buffer[256];
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      if (c.silent) std::this_thread::sleep_for(1s);
      else if (!c.reply.empty()) (void)!::send(client, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
      ::close(client);
    });
    const auto before = Clock::now();
    auto sent = si::send_hand_off(path(), {{"prog"}, "/"}, 500ms);
    EXPECT_LT(Clock::now() - before, 900ms) << c.name;
    ASSERT_FALSE(sent.has_value()) << c.name;
    EXPECT_EQ(sent.error().text, c.error) << c.name;
    fake.join();
    ::close(listener);
  }

  // A real running copy that refuses the message (it is ending) says nothing either.
  ::unlink(path().c_str());
  auto refusing = listen(false);
  ASSERT_TRUE(refusing);
  auto sent = si::send_hand_off(path(), {{"prog"}, "/"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text, "no acknowledgement");
}

// The whole program: a later copy whose hand-off is not acknowledged says so
// on standard error and ends with 1, before setup.
TEST_F(SingleInstanceTest, ALaterCopyWithoutAcknowledgementEndsWith1) {
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  const auto socket = dir_ / "test.tessaryn.framework.single-instance.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = address(socket);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::string got;
  std::atomic<bool> ended = false;
  std::thread fake([&] {
    int client = ::accept(listener, nullptr, nullptr);
    char buffer[256];
    ssize_t n;
    while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    while (!ended) std::this_thread::sleep_for(10ms);  // holds on, never answers
    ::close(client);
  });

  ::testing::internal::CaptureStderr();
  const auto before = Clock::now();
  int code = headless::run_process(
      [] {
        auto builder = fw::new_app_builder();
        builder.register_plugin(fw::single_instance_plugin(nullptr));
        builder.set_setup_hook([](fw::App&) -> fw::Result<void> { return fw::fail("setup must not run"); });
        auto app = fw::build_app(std::move(builder), test_context());
        if (!app) throw fw::FatalError{"build failed: " + app.error().text};
        fw::run_app(std::move(*app), nullptr);
      },
      {"prog", "tessaryn://nav?to=/mdt"});
  const auto took = Clock::now() - before;
  ended = true;
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "cannot hand this launch to the running copy: no acknowledgement within 5 s\n");
  EXPECT_GE(took, si::kHandOffDeadline - 100ms);
  EXPECT_LT(took, si::kHandOffDeadline + 1s);
  fake.join();
  ::close(listener);
  auto message = si::decode_hand_off_body(std::string_view(got).substr(4));
  ASSERT_TRUE(message) << got;
  EXPECT_EQ(message->args, (std::vector<std::string>{"prog", "tessaryn://nav?to=/mdt"}));
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tessaryn::testing
