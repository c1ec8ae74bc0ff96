// The Discord exchange on the linux backend's Unix sockets, against local
// peers that are not the user's Discord client: sockets in another folder or
// of another user are never used, and a peer that is slow on purpose cannot
// hold the caller past the exchange's time limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integrations/discord/discord_ipc.h"
#include "platform/os.h"

namespace tessaryn::discord {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Kind = DiscordRpcError::Kind;
using Clock = std::chrono::steady_clock;

// Another user's id, for the peers that run as root and then give it up.
constexpr uid_t kOtherUser = 4242;

const std::string kReady = R"({"cmd":"DISPATCH","evt":"READY"})";

// A fresh folder, removed afterwards.
struct Folder {
  fs::path path;
  Folder() {
    std::string name = (fs::temp_directory_path() / "tessaryn-discord-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ~Folder() { fs::remove_all(path); }
};

// The environment variables the socket folder is chosen by, set for one case.
class SocketFolderEnv {
 public:
  explicit SocketFolderEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const char* name : kNames) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      auto it = values.find(name);
      if (it != values.end() && it->second) {
        ::setenv(name, it->second->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~SocketFolderEnv() {
    for (const char* name : kNames) {
      if (auto it = saved_.find(name); it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"};
  std::map<std::string, std::string> saved_;
};

// A socket bound at `path` (not yet listening).
int bound_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  return fd;
}

// Whether a connection waits on the listening socket; takes it if so.
bool took_connection(int listener) {
  pollfd one{listener, POLLIN, 0};
  if (::poll(&one, 1, 0) != 1) return false;
  ::close(::accept(listener, nullptr, nullptr));
  return true;
}

// Reads the program's opening message from `fd`, however it is split.
bool read_handshake(int fd) {
  std::string bytes;
  char buffer[512];
  while (bytes.size() < kFrameHeaderSize ||
         bytes.size() < kFrameHeaderSize + decode_frame_header(bytes).length) {
    pollfd one{fd, POLLIN, 0};
    if (::poll(&one, 1, 3000) != 1) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// A stand-in for the Discord client on `path`, answering in the test's own
// way from a thread: `behave` gets the accepted connection after the opening
// message and a flag that says when to stop.
class Peer {
 public:
  using Behaviour = std::function<void(int fd, const std::atomic<bool>& stop)>;
  Peer(const fs::path& path, Behaviour behave) : path_(path), listener_(bound_socket(path)) {
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this, behave = std::move(behave)] {
      pollfd one{listener_, POLLIN, 0};
      if (::poll(&one, 1, 5000) != 1) return;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (read_handshake(fd)) behave(fd, stop_);
      while (!stop_) std::this_thread::sleep_for(10ms);
      ::close(fd);
    });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    fs::remove(path_);
  }

  // Answers the opening message as the Discord client does.
  static void answer(int fd, const std::atomic<bool>&) {
    const std::string reply = encode_frame(OPCODE_FRAME, kReady);
    EXPECT_EQ(::write(fd, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  }

 private:
  fs::path path_;
  int listener_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// The socket folder is the first of the four variables that is set, else
// /tmp; a socket in any other folder is never tried, even one of this user's.
TEST(DiscordPipe, OnlyTheChosenFolderIsSearched) {
  Folder a, b, tmp, temp;
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    fs::path socket;  // where a listener of this user's waits
    bool used;
  };
  const Case cases[] = {
      {"runtime folder first", {{"XDG_RUNTIME_DIR", a.path}, {"TMPDIR", b.path}}, a.path / "discord-ipc-0", true},
      {"temporary folder not tried when the runtime folder is set",
       {{"XDG_RUNTIME_DIR", a.path}, {"TMPDIR", b.path}},
       b.path / "discord-ipc-0",
       false},
      {"TMPDIR without a runtime folder", {{"TMPDIR", b.path}, {"TMP", tmp.path}}, b.path / "discord-ipc-0", true},
      {"TEMP not tried when TMP is set", {{"TMP", tmp.path}, {"TEMP", temp.path}}, temp.path / "discord-ipc-0", false},
      {"an empty variable is not set", {{"XDG_RUNTIME_DIR", ""}, {"TEMP", temp.path}}, temp.path / "discord-ipc-0", true},
      {"the sandboxed package's folder inside the chosen one",
       {{"XDG_RUNTIME_DIR", a.path}},
       a.path / "app/com.discordapp.Discord/discord-ipc-0",
       true},
  };
  for (const auto& c : cases) {
    SocketFolderEnv env(c.env);
    fs::create_directories(c.socket.parent_path());
    const int listener = bound_socket(c.socket);
    ASSERT_EQ(::listen(listener, 4), 0);
    auto pipe = os::open_discord_pipe(0);
    EXPECT_EQ(pipe.has_value(), c.used) << c.name;
    EXPECT_EQ(took_connection(listener), c.used) << c.name;
    if (pipe) os::close_pipe(*pipe);
    ::close(listener);
    fs::remove(c.socket);
  }
}

// A name that is not this user's own socket with this user's process behind
// it is passed over as if nothing listened there; the next name, which is
// the real client's, is used, and the impostor gets no byte.
TEST(DiscordPipe, ImpostorsArePassedOverForTheRealClient) {
  struct Case {
    const char* name;
    bool needs_root;
    // Makes the impostor at discord-ipc-0.
    std::function<void(const fs::path& path)> make;
  };
  Folder folder;
  SocketFolderEnv env({{"XDG_RUNTIME_DIR", folder.path}});
  int impostor = -1;
  pid_t child = 0;
  int report[2] = {-1, -1};  // from a forked impostor: 'L' once listening, then the bytes it read
  const Case cases[] = {
      {"a link to a socket", false,
       [&](const fs::path& path) {
         impostor = bound_socket(folder.path / "elsewhere");
         ASSERT_EQ(::listen(impostor, 4), 0);
         fs::create_symlink(folder.path / "elsewhere", path);
       }},
      {"a socket file of another user", true,
       [&](const fs::path& path) {
         impostor = bound_socket(path);
         ASSERT_EQ(::listen(impostor, 4), 0);
         ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
       }},
      {"another user listening behind a file of this user's", true,
       [&](const fs::path& path) {
         impostor = bound_socket(path);
         ASSERT_EQ(::pipe(report), 0);
         child = ::fork();
         if (child == 0) {
           // Only plain system calls from here on.
           if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0 || ::listen(impostor, 4) != 0) ::_exit(1);
           (void)!::write(report[1], "L", 1);
           const int fd = ::accept(impostor, nullptr, nullptr);
           char buffer[256];
           ssize_t total = 0, n = 0;
           while ((n = ::read(fd, buffer, sizeof buffer)) > 0) total += n;
           (void)!::write(report[1], &total, sizeof total);
           ::_exit(0);
         }
         char listening = 0;
         ASSERT_EQ(::read(report[0], &listening, 1), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      GTEST_SKIP() << "making another user's socket needs root; the rows before this ran";
    }
    const fs::path fake = folder.path / "discord-ipc-0";
    Peer real(folder.path / "discord-ipc-1", Peer::answer);
    c.make(fake);
    DiscordRpcClient client("42");
    EXPECT_TRUE(discord_rpc_connect(client));
    EXPECT_TRUE(set_activity(client, {}));
    if (impostor >= 0 && child == 0) {
      EXPECT_FALSE(took_connection(impostor)) << "the impostor was connected to";
    }
    if (child > 0) {
      // Once the program has hung up, the impostor says what it read.
      pollfd one{report[0], POLLIN, 0};
      if (::poll(&one, 1, 2000) == 1) {
        ssize_t got = -1;
        ASSERT_EQ(::read(report[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
        EXPECT_EQ(got, 0) << "the impostor was sent bytes";
      }
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      ::close(report[0]);
      ::close(report[1]);
      child = 0;
    }
    if (impostor >= 0) ::close(impostor);
    impostor = -1;
    fs::remove(fake);
    fs::remove(folder.path / "elsewhere");
  }
}

// Time-outs as the Discord layer reports them.
const std::string kReadTimedOut =
    R"(ReadError(Os { code: 258, kind: TimedOut, message: "The wait operation timed out." }))";
const std::string kWriteTimedOut =
    R"(WriteError(Os { code: 258, kind: TimedOut, message: "The wait operation timed out." }))";

// Sends `bytes` one at a time, `every` apart, until told to stop.
void trickle(int fd, const std::atomic<bool>& stop, const std::string& bytes, std::chrono::milliseconds every) {
  for (std::size_t i = 0; !stop && i < bytes.size(); ++i) {
    if (::write(fd, &bytes[i], 1) != 1) return;
    std::this_thread::sleep_for(every);
  }
}

// However a peer spaces its bytes, one exchange ends within the limit.
TEST(DiscordPipe, SlowPeersCannotStretchTheExchange) {
  Folder folder;
  SocketFolderEnv env({{"XDG_RUNTIME_DIR", folder.path}});
  const std::string ready = encode_frame(OPCODE_FRAME, kReady);
  const std::string largest = encode_frame(OPCODE_FRAME, std::string(kMaxReplyLength, ' '));
  struct Case {
    const char* name;
    Peer::Behaviour behave;
  };
  const Case cases[] = {
      {"accepts and never answers", [](int, const std::atomic<bool>&) {}},
      {"the header a byte at a time", [&](int fd, const std::atomic<bool>& stop) { trickle(fd, stop, ready, 400ms); }},
      {"the largest body a byte at a time",
       [&](int fd, const std::atomic<bool>& stop) { trickle(fd, stop, largest, 20ms); }},
  };
  for (const auto& c : cases) {
    Peer peer(folder.path / "discord-ipc-0", c.behave);
    DiscordRpcClient client("42");
    const auto start = Clock::now();
    auto connected = discord_rpc_connect(client);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(connected) << c.name;
    EXPECT_EQ(connected.error().debug_text(), kReadTimedOut) << c.name;
    EXPECT_GE(took, kExchangeTimeLimit - 50ms) << c.name;
    EXPECT_LT(took, kExchangeTimeLimit + 1s) << c.name;
  }
}

// A connected client that stops reading: the command that finds its pipe
// full gives up within the limit.
TEST(DiscordPipe, APeerThatStopsReadingFailsTheCommandInTime) {
  Folder folder;
  SocketFolderEnv env({{"XDG_RUNTIME_DIR", folder.path}});
  Peer peer(folder.path / "discord-ipc-0", Peer::answer);
  DiscordRpcClient client("42");
  ASSERT_TRUE(discord_rpc_connect(client));
  PresenceActivity activity;
  activity.details = std::string(1000, 'x');
  for (int i = 0; i < 100'000; ++i) {
    const auto start = Clock::now();
    auto sent = set_activity(client, activity);
    const auto took = Clock::now() - start;
    ASSERT_LT(took, kExchangeTimeLimit + 1s) << "command " << i;
    if (!sent) {
      EXPECT_EQ(sent.error().debug_text(), kWriteTimedOut);
      EXPECT_GE(took, kExchangeTimeLimit - 50ms);
      return;
    }
  }
  ADD_FAILURE() << "the pipe never filled";
}

// A Discord side that reads a frame's header and then its body in one read
// that does not wait, and hangs up when the body is not all there: each of
// many updates, sent one after another as the page makes them, arrives.
TEST(DiscordPipe, EveryUpdateReachesAReaderThatDoesNotWaitForTheBody) {
  Folder folder;
  SocketFolderEnv env({{"XDG_RUNTIME_DIR", folder.path}});
  constexpr int kUpdates = 60;
  std::atomic<int> whole = 0;
  std::atomic<bool> dropped = false;
  Peer peer(folder.path / "discord-ipc-0", [&](int fd, const std::atomic<bool>& stop) {
    Peer::answer(fd, stop);
    while (!stop && whole < kUpdates) {
      pollfd one{fd, POLLIN, 0};
      if (::poll(&one, 1, 100) != 1) continue;
      char header[kFrameHeaderSize];
      if (::recv(fd, header, sizeof header, MSG_WAITALL) != static_cast<ssize_t>(sizeof header)) return;
      const std::uint32_t length = decode_frame_header(std::string_view(header, sizeof header)).length;
      std::string body(length, '\0');
      if (::recv(fd, body.data(), length, MSG_DONTWAIT) != static_cast<ssize_t>(length)) {
        dropped = true;
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      ++whole;
    }
  });
  DiscordRpcClient client("42");
  ASSERT_TRUE(discord_rpc_connect(client));
  PresenceActivity activity = activity_set_assets({}, PresenceAssets{"tessaryn_logo", "Tessaryn"});
  for (int i = 0; i < kUpdates; ++i) {
    activity.details = "update " + std::to_string(i);
    ASSERT_TRUE(set_activity(client, activity)) << "update " << i;
    // The next update comes once this one is read, with the reader waiting.
    const auto until = Clock::now() + 2s;
    while (whole <= i && !dropped && Clock::now() < until) std::this_thread::yield();
    ASSERT_FALSE(dropped) << "update " << i << " was dropped";
  }
  EXPECT_EQ(whole, kUpdates);
}

// A listener whose queue is full is passed over at once, as a busy pipe.
TEST(DiscordPipe, AFullQueueIsPassedOverAtOnce) {
  Folder folder;
  SocketFolderEnv env({{"XDG_RUNTIME_DIR", folder.path}});
  const fs::path path = folder.path / "discord-ipc-0";
  const int listener = bound_socket(path);
  ASSERT_EQ(::listen(listener, 0), 0);  // never accepts
  std::vector<int> queued;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    queued.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
  }
  const auto start = Clock::now();
  auto pipe = os::open_discord_pipe(0);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().code, static_cast<std::int32_t>(os::ERROR_PIPE_BUSY));
  EXPECT_LT(took, 1s);
  DiscordRpcClient client("42");
  auto connected = discord_rpc_connect(client);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, Kind::IPCConnectionFailed);
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace tessaryn::discord
