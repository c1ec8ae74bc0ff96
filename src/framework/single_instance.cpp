#include "framework/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace tessaryn::fw::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Clients read side by side. When all places are taken, a new client takes
// the place of the oldest: a later copy sends its message at once, so only
// clients that never finish can be crowded out.
constexpr std::size_t kMaxClients = 16;
constexpr int kListenBacklog = 64;
// {"args":[...],"cwd":"..."} nests two levels.
constexpr base::JsonLimits kHandOffJsonLimits{.max_depth = 2, .max_bytes = kMaxHandOffBody};

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return fail("single-instance socket path is too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Milliseconds left until `deadline` for poll, rounded up; 0 once it has passed.
int poll_timeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

std::string seconds(std::chrono::milliseconds ms) {
  return std::to_string(ms.count() / 1000) + (ms.count() % 1000 ? "." + std::to_string(ms.count() % 1000 / 100) : "") +
         " s";
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, poll_timeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

std::size_t body_length(const std::string& header) {
  const auto* b = reinterpret_cast<const unsigned char*>(header.data());
  return (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
}

// One connected later copy, read without blocking as its bytes arrive.
struct Client {
  int fd = -1;
  Clock::time_point deadline;
  std::string bytes;  // the length prefix, then the body as far as it came
};

enum class ReadState { More, Done, Drop };

ReadState read_some(Client& c) {
  for (;;) {
    std::size_t want = 4;
    if (c.bytes.size() >= 4) {
      const std::size_t body = body_length(c.bytes);
      if (body > kMaxHandOffBody) return ReadState::Drop;
      want = 4 + body;
    }
    if (c.bytes.size() == want) return ReadState::Done;
    char buffer[16384];
    const std::size_t n_want = std::min(sizeof buffer, want - c.bytes.size());
    ssize_t n = ::recv(c.fd, buffer, n_want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadState::More;
    if (n <= 0) return ReadState::Drop;  // closed before the message was whole
    c.bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::filesystem::path> single_instance_socket_path(std::string_view identifier) {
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

std::string encode_hand_off(const HandOff& message) {
  std::string body = nlohmann::json{{"args", message.args}, {"cwd", message.cwd}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  auto n = static_cast<std::uint32_t>(body.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out += body;
  return out;
}

Result<HandOff> decode_hand_off_body(std::string_view body) {
  auto j = base::parse_json_strict(body, kHandOffJsonLimits);
  if (!j || !j->is_object()) return fail("hand-off message is not a JSON object");
  auto args = j->find("args");
  auto cwd = j->find("cwd");
  if (args == j->end() || !args->is_array() || cwd == j->end() || !cwd->is_string())
    return fail("hand-off message lacks its arguments or working directory");
  HandOff out;
  out.args.reserve(args->size());
  for (auto& a : *args) {
    if (!a.is_string()) return fail("hand-off argument is not a string");
    out.args.push_back(std::move(a.get_ref<std::string&>()));
  }
  out.cwd = std::move(cwd->get_ref<std::string&>());
  return out;
}

Result<bool> send_hand_off(const std::filesystem::path& path, const HandOff& message,
                           std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  const std::string wire = encode_hand_off(message);
  if (wire.size() - 4 > kMaxHandOffBody) return fail("the arguments are too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text("socket"));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  // A running copy whose listen queue is full keeps connect waiting; the
  // send time-out bounds that wait.
  const auto ms = deadline.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return false;
    if (errno == EAGAIN || errno == EINPROGRESS) return fail("no connection within " + seconds(deadline));
    return fail(errno_text("cannot connect"));
  }
  if (!set_nonblocking(fd)) return fail(errno_text("fcntl"));

  std::string_view rest = wire;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, until)) return fail("the arguments were not read within " + seconds(deadline));
      continue;
    }
    if (n <= 0) return fail("the connection closed before the arguments were sent");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);

  std::string answer;
  while (answer.size() < kHandOffAck.size()) {
    char buffer[8];
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, kHandOffAck.size() - answer.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLIN, until)) return fail("no acknowledgement within " + seconds(deadline));
      continue;
    }
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer != kHandOffAck) return fail("no acknowledgement");
  return true;
}

struct SingleInstance::State {
  std::filesystem::path path;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread listener;
  std::once_flag stopped;
};

namespace {

// The listener thread: each client is read as its bytes come and dropped at
// its deadline, so no client waits on another.
void serve(SingleInstance::State& s, const SingleInstance::Callback& on_message) {
  std::vector<Client> clients;
  auto drop = [&](std::size_t i) {
    ::close(clients[i].fd);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({s.wake[0], POLLIN, 0});
    fds.push_back({s.listen_fd, POLLIN, 0});
    Clock::time_point next = Clock::time_point::max();
    for (const auto& c : clients) {
      fds.push_back({c.fd, POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    int n = ::poll(fds.data(), fds.size(), clients.empty() ? -1 : poll_timeout(next));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;

    // Clients first (their indexes match `fds`), from the back so that
    // dropping one leaves the others' indexes alone.
    for (std::size_t i = clients.size(); i-- > 0;) {
      Client& c = clients[i];
      if (fds[i + 2].revents != 0) {
        ReadState state = read_some(c);
        if (state == ReadState::More && Clock::now() < c.deadline) continue;
        if (state == ReadState::Done) {
          auto message = decode_hand_off_body(std::string_view(c.bytes).substr(4));
          bool taken = false;
          if (message) {
            try {
              taken = on_message(std::move(*message));
            } catch (...) {
            }
          }
          if (taken) (void)::send(c.fd, kHandOffAck.data(), kHandOffAck.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        drop(i);
      } else if (Clock::now() >= c.deadline) {
        drop(i);
      }
    }

    if ((fds[1].revents & POLLIN) != 0) {
      // At most one houseful per round, so that everyone taken in this round
      // is read in the next before anyone makes room for it.
      for (std::size_t taken = 0; taken < kMaxClients; ++taken) {
        int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (clients.size() == kMaxClients) drop(0);  // the oldest makes room
        clients.push_back(Client{fd, Clock::now() + kHandOffReadDeadline, {}});
      }
    }
  }
  for (const auto& c : clients) ::close(c.fd);
}

}  // namespace

Result<SingleInstance::Started> SingleInstance::start(const std::filesystem::path& path, const HandOff& own,
                                                      Callback on_message) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());

  // Copies starting together take turns: without this, one could find the
  // other's socket bound but not yet listening and take it for stale.
  std::string lock_path = path.native() + ".lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail(errno_text("cannot open " + lock_path));
  while (::flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock_fd};

  auto handed = send_hand_off(path, own);
  if (!handed) return Started{nullptr, std::unexpected(handed.error())};
  if (*handed) return Started{nullptr, {}};

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno_text("socket"));
  // Nobody answered: a socket file left there is stale.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, kListenBacklog) != 0) {
    auto err = fail(errno_text("cannot listen at " + path.native()));
    ::close(fd);
    return err;
  }
  auto state = std::make_shared<State>();
  state->path = path;
  state->listen_fd = fd;
  if (::pipe2(state->wake, O_CLOEXEC) != 0) {
    auto err = fail(errno_text("pipe"));
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  state->listener = std::thread([s = state.get(), cb = std::move(on_message)] {
    pthread_setname_np(pthread_self(), "single-instance");
    try {
      serve(*s, cb);
    } catch (...) {
      // Out of memory at worst: later copies then find no one answering.
    }
  });
  return Started{std::shared_ptr<SingleInstance>(new SingleInstance(std::move(state))), {}};
}

void SingleInstance::stop() {
  std::call_once(state_->stopped, [s = state_.get()] {
    char c = 1;
    (void)!::write(s->wake[1], &c, 1);
    if (s->listener.joinable()) {
      if (s->listener.get_id() == std::this_thread::get_id())
        s->listener.detach();
      else
        s->listener.join();
    }
    ::close(s->listen_fd);
    ::close(s->wake[0]);
    ::close(s->wake[1]);
    ::unlink(s->path.c_str());
  });
}

SingleInstance::~SingleInstance() { stop(); }

}  // namespace tessaryn::fw::detail
