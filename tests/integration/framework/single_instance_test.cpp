// The single-instance hand-off over the Unix socket: the shared cases of
// misbehaving peers, and the whole program as a later copy.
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
#include "integration/framework/hand_off_cases.h"

namespace tessaryn::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace si = fw::detail;

sockaddr_un address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds into a zeroed structure, so the path always
  // ends in a null byte.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// The hand-off's cases over the Unix socket.
struct UnixSocket {
  static std::filesystem::path endpoint() {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process share the directory, so each must remove it before the next begins.
    auto dir = std::filesystem::temp_directory_path() / ("si-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / "app.sock";
  }
  // Takes the whole directory away, not just the socket in it, because endpoint() made both
  // levels.
  static void release(const std::filesystem::path& path) { std::filesystem::remove_all(path.parent_path()); }

  // A connected peer that sends what it is told and otherwise just holds on.
  struct Peer {
    int fd = -1;
    explicit Peer(const std::filesystem::path& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
      auto addr = address(path);
      EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    }
    ~Peer() { ::close(fd); }
    Peer(const Peer&) = delete;
    void send(std::string_view bytes) const {
      // MSG_NOSIGNAL turns a write to a closed connection into a failed expectation instead of a
      // SIGPIPE that would end the test process.
      EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    std::optional<std::string> answer(std::chrono::milliseconds timeout) const {
      std::string got;
      // The end is fixed once, so bytes that trickle in do not extend the wait: with a timeout of
      // 500 ms, data after 200 ms leaves about 300 ms for the next poll.
      const auto until = Clock::now() + timeout;
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // No value means the connection was still open when time ran out, even if some bytes had
        // come by then.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char buffer[64];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // An orderly close gives 0 and a reset gives -1. Both count as closed, so an empty string
        // means the other side hung up without a word.
        if (n <= 0) return got;
        got.append(buffer, static_cast<std::size_t>(n));
      }
    }
  };

  class FakeCopy {
   public:
    explicit FakeCopy(const std::filesystem::path& path) : path_(path) {
      listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto addr = address(path);
      ::unlink(path.c_str());
      EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
      EXPECT_EQ(::listen(listener_, 4), 0);
    }
    ~FakeCopy() {
      // The serving thread uses the listener and this object, so it must end before either goes.
      // For a silent behaviour this waits out its second.
      if (thread_.joinable()) thread_.join();
      ::close(listener_);
      ::unlink(path_.c_str());
    }
    void serve(hand_off::FakeBehaviour behaviour) {
      thread_ = std::thread([this, behaviour] {
        int client = ::accept(listener_, nullptr, nullptr);
        std::string got;
        char buffer[256];
        ssize_t n;
        // The length is decoded only once its four bytes are in; the short circuit guards that. A
        // header of 0, 0, 0, 25 keeps the loop reading until 29 bytes have come, or until the
        // client closes.
        while ((got.size() < 4 || got.size() < 4 + hand_off::frame_length(got)) &&
               (n = ::recv(client, buffer, sizeof buffer, 0)) > 0)
          got.append(buffer, static_cast<std::size_t>(n));
        // One second outlasts the 500 ms deadline the later copy is given, so that copy gives up
        // before this side closes.
        if (behaviour.silent) std::this_thread::sleep_for(1s);
        else if (!behaviour.reply.empty()) (void)!::send(client, behaviour.reply.data(), behaviour.reply.size(), MSG_NOSIGNAL);
        ::close(client);
      });
    }

   private:
    std::filesystem::path path_;
    int listener_ = -1;
    std::thread thread_;
  };
};

}  // namespace

namespace hand_off {
// Has to stand in the namespace that declares the suite, because the macro refers to names the
// registration made there.
INSTANTIATE_TYPED_TEST_SUITE_P(Socket, HandOffTest, UnixSocket);
}  // namespace hand_off

namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("si-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

// The whole program: a later copy whose hand-off is not acknowledged says so
// on standard error and ends with 1, before setup.
TEST_F(SingleInstanceTest, ALaterCopyWithoutAcknowledgementEndsWith1) {
  // Makes the program look for its socket in this test's directory, where the fake copy is
  // listening.
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  const auto socket = dir_ / "test.tessaryn.framework.single-instance.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = address(socket);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // The socket listens before the program starts, so the program finds a running copy and does not
  // become one itself.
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
  // Lets the fake copy leave its holding loop. Without this the join below would never return.
  ended = true;
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "cannot hand this launch to the running copy: no acknowledgement within 5 s\n");
  // The lower bound shows that the program really waited for an answer, and the upper one that it
  // did not hang: with the 5 s deadline, between 4.9 s and 6 s.
  EXPECT_GE(took, si::kHandOffDeadline - 100ms);
  EXPECT_LT(took, si::kHandOffDeadline + 1s);
  // The fake thread fills `got` without a lock, so it is read only after the join.
  fake.join();
  ::close(listener);
  // Skips the four length bytes in front of the body.
  auto message = si::decode_hand_off_body(std::string_view(got).substr(4));
  ASSERT_TRUE(message) << got;
  EXPECT_EQ(message->args, (std::vector<std::string>{"prog", "tessaryn://nav?to=/mdt"}));
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tessaryn::testing
