// The POSIX I/O pieces: descriptors that close themselves, and reads and
// writes bound by one deadline, on socket pairs and pipes.
#include "base/posix_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

namespace tessaryn::base {
namespace {

using namespace std::chrono_literals;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pair {
  OwnedFd a, b;
};

Pair socket_pair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

TEST(OwnedFd, ClosesWithItsLastOwnerAndNotBefore) {
  int raw = -1;
  {
    Pair pair = socket_pair();
    raw = pair.a.get();
    OwnedFd moved = std::move(pair.a);
    EXPECT_FALSE(pair.a.valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(is_open(raw));
    EXPECT_TRUE(pair.b.close());
    EXPECT_FALSE(pair.b.valid());
    EXPECT_TRUE(pair.b.close()) << "closing nothing again is no failure";
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(PosixIo, ASilentPeerTimesOutAtTheDeadline) {
  Pair pair = socket_pair();
  char buffer[16];
  auto now = read_some(pair.a.get(), buffer, kNoWait);
  ASSERT_FALSE(now);
  EXPECT_TRUE(now.error().timed_out) << "nothing there and no wait";

  const auto start = IoClock::now();
  auto late = read_some(pair.a.get(), buffer, start + 150ms);
  const auto took = IoClock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().timed_out);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);

  // A peer that reads nothing: the writer's buffer fills, then one deadline ends the whole write.
  const std::string big(8 << 20, 'x');
  auto put = write_all(pair.a.get(), big, IoClock::now() + 150ms);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().timed_out);
}

TEST(PosixIo, AWholeTransferLargerThanTheBuffersArrivesWithinOneDeadline) {
  Pair pair = socket_pair();
  std::string sent(4 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  std::thread writer([&] {
    auto put = write_all(pair.a.get(), sent, IoClock::now() + 10s);
    EXPECT_TRUE(put);
    if (put) {
      EXPECT_EQ(*put, sent.size());
    }
    pair.a.reset();  // the end of data
  });
  std::string got(sent.size() + 10, '\0');
  auto n = read_full(pair.b.get(), got, IoClock::now() + 10s);
  writer.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, sent.size()) << "read stops at the end of data";
  got.resize(*n);
  EXPECT_EQ(got, sent);
}

TEST(PosixIo, AGonePeerIsAnErrorNotASignalAndPipesAreWrittenToo) {
  Pair pair = socket_pair();
  pair.b.reset();
  auto put = write_some(pair.a.get(), std::string_view("hello"), kNoDeadline);
  ASSERT_FALSE(put);
  EXPECT_FALSE(put.error().timed_out);
  EXPECT_EQ(put.error().error, EPIPE);
  EXPECT_EQ(windows_error_code(put.error().error), 109u);

  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  OwnedFd reader(fds[0]), writer(fds[1]);
  auto wrote = write_all(writer.get(), std::string_view("through a pipe"), kNoDeadline);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 14u);
  writer.reset();
  std::string got(64, '\0');
  auto n = read_full(reader.get(), got, kNoDeadline);
  ASSERT_TRUE(n);
  EXPECT_EQ(got.substr(0, *n), "through a pipe");
}

}  // namespace
}  // namespace tessaryn::base
