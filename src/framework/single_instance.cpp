#include "framework/single_instance.h"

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

#include <nlohmann/json.hpp>

namespace tessaryn::fw::detail {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return fail("single-instance socket path is too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<HandOff> read_message(int fd) {
  unsigned char len[4];
  if (!read_exact(fd, reinterpret_cast<char*>(len), 4)) return std::nullopt;
  std::size_t size = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
  if (size > kMaxMessage) return std::nullopt;
  std::string body(size, '\0');
  if (!read_exact(fd, body.data(), size)) return std::nullopt;
  auto decoded = decode_hand_off_body(body);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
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
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("hand-off message is not a JSON object");
  auto args = j.find("args");
  auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string())
    return fail("hand-off message lacks its arguments or working directory");
  HandOff out;
  for (const auto& a : *args) {
    if (!a.is_string()) return fail("hand-off argument is not a string");
    out.args.push_back(a.get<std::string>());
  }
  out.cwd = cwd->get<std::string>();
  return out;
}

Result<bool> send_hand_off(const std::filesystem::path& path, const HandOff& message) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text("socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int err = errno;
    ::close(fd);
    if (err == ENOENT || err == ECONNREFUSED) return false;
    errno = err;
    return fail(errno_text("cannot reach the running copy"));
  }
  set_timeout(fd, 5);
  bool sent = write_all(fd, encode_hand_off(message));
  if (sent) {
    // Wait for the running copy to close its end: it has the message then.
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  }
  ::close(fd);
  if (!sent) return fail("cannot send the arguments to the running copy");
  return true;
}

struct SingleInstance::State {
  std::filesystem::path path;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread listener;
  std::once_flag stopped;
};

Result<std::shared_ptr<SingleInstance>> SingleInstance::start(const std::filesystem::path& path, const HandOff& own,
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
  if (!handed) return std::unexpected(handed.error());
  if (*handed) return std::shared_ptr<SingleInstance>();

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text("socket"));
  // Nobody answered: a socket file left there is stale.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 8) != 0) {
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
    for (;;) {
      pollfd fds[2] = {{s->listen_fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      int client = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      set_timeout(client, 5);
      auto message = read_message(client);
      ::close(client);
      if (message) {
        try {
          cb(std::move(*message));
        } catch (...) {
        }
      }
    }
  });
  return std::shared_ptr<SingleInstance>(new SingleInstance(std::move(state)));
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
