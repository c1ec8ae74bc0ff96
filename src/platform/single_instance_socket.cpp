// The single-instance endpoint over a Unix socket: a lock file makes copies
// that start together take turns, a poll-driven listener thread reads the
// clients.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/posix_io.h"
#include "platform/hand_off_wire.h"
#include "platform/os.h"

namespace tessaryn::os {
namespace {

using namespace hand_off;
using Clock = HandOffClock;

constexpr int kListenBacklog = 64;

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return fail("single-instance socket path is too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A socket descriptor, closed with its owner.
using Socket = base::OwnedFd;

// The later copy's end of the socket, in non-blocking mode.
class SocketLink final : public HandOffLink {
 public:
  explicit SocketLink(int fd) : fd_(fd) {}
  Outcome write(std::string_view bytes, Clock::time_point until) override {
    return outcome(base::write_some(fd_, bytes, until));
  }
  void end_writing() override { ::shutdown(fd_, SHUT_WR); }
  Outcome read(std::span<char> buffer, Clock::time_point until) override {
    return outcome(base::read_some(fd_, buffer, until));
  }

 private:
  // A send or receive that failed, or moved nothing, ends the exchange.
  static Outcome outcome(const base::IoResult<std::size_t>& moved) {
    if (!moved) return {moved.error().timed_out ? Io::TimedOut : Io::Closed};
    if (*moved == 0) return {Io::Closed};
    return {Io::Moved, *moved};
  }

  int fd_;
};

using Clients = HandOffClients<Socket>;

// Reads what a client has sent so far, without blocking.
HandOffReader::State read_some(Clients::Client& c) {
  for (;;) {
    char buffer[16384];
    const std::size_t want = c.reader.wanted(sizeof buffer);
    if (want == 0) return c.reader.state();
    const auto n = base::read_some(c.connection.get(), std::span(buffer, want), base::kNoWait);
    if (!n && n.error().timed_out) return HandOffReader::State::More;
    if (!n || *n == 0) return HandOffReader::State::Drop;  // closed before the message was whole
    c.reader.take(std::string_view(buffer, *n));
  }
}

}  // namespace

std::expected<std::filesystem::path, std::string> single_instance_endpoint(std::string_view identifier) {
  if (identifier.empty()) return fail("the application identifier is empty");
  std::string file = std::string(identifier) + ".single-instance.sock";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / file;

  // /tmp is shared by every user: keep the socket in a folder only we can use,
  // so no one else can receive a later copy's arguments.
  std::filesystem::path dir = "/tmp/" + std::string(identifier) + "-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("cannot create " + dir.native()));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text("cannot inspect " + dir.native()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail(dir.native() + " is not a private folder of this user");
  return dir / file;
}

std::expected<bool, std::string> send_hand_off(const std::filesystem::path& path, std::string_view body,
                                               std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  auto wire = hand_off_wire(body);
  if (!wire) return std::unexpected(wire.error());
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket.get();
  if (fd < 0) return fail(errno_text("socket"));
  // A running copy whose listen queue is full keeps connect waiting; the
  // send time-out bounds that wait.
  const auto ms = deadline.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return false;
    if (errno == EAGAIN || errno == EINPROGRESS) return fail("no connection within " + hand_off_seconds(deadline));
    return fail(errno_text("cannot connect"));
  }
  if (!set_nonblocking(fd)) return fail(errno_text("fcntl"));
  SocketLink link(fd);
  auto exchanged = exchange_hand_off(link, *wire, until, deadline);
  if (!exchanged) return std::unexpected(exchanged.error());
  return true;
}

struct SingleInstanceListener::State {
  std::filesystem::path path;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread listener;
  std::once_flag stopped;
};

namespace {

// The listener thread: each client is read as its bytes come and dropped at
// its deadline, so no client waits on another.
void serve(SingleInstanceListener::State& s, const SingleInstanceListener::Receiver& on_message) {
  Clients clients;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({s.wake[0], POLLIN, 0});
    fds.push_back({s.listen_fd, POLLIN, 0});
    for (std::size_t i = 0; i < clients.size(); ++i) fds.push_back({clients[i].connection.get(), POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), clients.empty() ? -1 : hand_off_wait_ms(clients.next_deadline()));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;

    // Clients first (their indexes match `fds`), from the back so that
    // dropping one leaves the others' indexes alone.
    for (std::size_t i = clients.size(); i-- > 0;) {
      auto& c = clients[i];
      if (fds[i + 2].revents == 0) continue;
      const auto state = read_some(c);
      if (state == HandOffReader::State::More) continue;
      if (state == HandOffReader::State::Done && offer_hand_off(c.reader.body(), on_message))
        (void)::send(c.connection.get(), kHandOffAck.data(), kHandOffAck.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      clients.drop(i);
    }
    clients.drop_late();

    if ((fds[1].revents & POLLIN) != 0) {
      // At most one houseful per round, so that everyone taken in this round
      // is read in the next before anyone makes room for it.
      for (std::size_t taken = 0; taken < kMaxHandOffClients; ++taken) {
        int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EINTR) continue;
          break;
        }
        clients.admit(Socket(fd));
      }
    }
  }
}

}  // namespace

std::expected<SingleInstanceListener::Started, std::string> SingleInstanceListener::start(
    const std::filesystem::path& path, std::string_view own, Receiver on_message) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());

  // Copies starting together take turns: without this, one could find the
  // other's socket bound but not yet listening and take it for stale.
  std::string lock_path = path.native() + ".lock";
  const base::OwnedFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return fail(errno_text("cannot open " + lock_path));
  while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
  }

  auto handed = send_hand_off(path, own);
  if (!handed) return Started{nullptr, std::unexpected(handed.error())};
  if (*handed) return Started{nullptr, {}};

  Socket listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int fd = listening.get();
  if (fd < 0) return fail(errno_text("socket"));
  // Nobody answered: a socket file left there is stale.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, kListenBacklog) != 0)
    return fail(errno_text("cannot listen at " + path.native()));
  auto state = std::make_shared<State>();
  state->path = path;
  if (::pipe2(state->wake, O_CLOEXEC) != 0) {
    auto err = fail(errno_text("pipe"));
    ::unlink(path.c_str());
    return err;
  }
  state->listen_fd = listening.release();
  state->listener = start_listener([s = state.get(), cb = std::move(on_message)] { serve(*s, cb); });
  return Started{std::shared_ptr<SingleInstanceListener>(new SingleInstanceListener(std::move(state))), {}};
}

void SingleInstanceListener::stop() {
  std::call_once(state_->stopped, [s = state_.get()] {
    char c = 1;
    (void)!::write(s->wake[1], &c, 1);
    end_listener(s->listener);
    ::close(s->listen_fd);
    ::close(s->wake[0]);
    ::close(s->wake[1]);
    ::unlink(s->path.c_str());
  });
}

SingleInstanceListener::~SingleInstanceListener() { stop(); }

}  // namespace tessaryn::os
