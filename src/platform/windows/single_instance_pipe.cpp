// The single-instance endpoint over a named pipe. The pipe's name carries
// the identifier and the user's SID; the pipe grants only that user and
// refuses remote clients. Copies starting together take turns under a named
// mutex, as they do under a lock file elsewhere: the one whose turn it is
// hands off to the running copy or, finding none, makes the pipe's first
// instance. A listener thread keeps one instance waiting for the next client
// and reads the connected ones with overlapped I/O, side by side.
// The facade's names first: Win32's headers define some of them as macros.
#include "platform/os.h"
#include "platform/windows/pipe_user.h"

#include <sddl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/text.h"
#include "platform/hand_off_wire.h"

namespace tessaryn::os {
namespace {

using namespace hand_off;
using Clock = HandOffClock;

constexpr DWORD kBufferSize = 16384;

std::string error_text(std::string_view what, DWORD code) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n != 0 ? std::string(text, n) : std::string();
  if (text) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return std::string(what) + ": " + message + " (os error " + std::to_string(code) + ")";
}

std::string narrow(const std::wstring& wide) {
  return base::utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

// This process's user as a SID string ("S-1-5-21-…").
Result<std::wstring> user_sid() {
  auto sid = process_user(::GetCurrentProcess());
  if (!sid) return fail(error_text("cannot tell this process's user", static_cast<DWORD>(sid.error().code)));
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<PSID>(sid->data()), &text))
    return fail(error_text("cannot tell this process's user", ::GetLastError()));
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// A security descriptor whose only entry grants this user everything.
class UserOnly {
 public:
  static Result<std::shared_ptr<UserOnly>> make() {
    auto sid = user_sid();
    if (!sid) return std::unexpected(sid.error());
    const std::wstring sddl = L"D:P(A;;GA;;;" + *sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
      return fail(error_text("cannot describe who may use the pipe", ::GetLastError()));
    return std::shared_ptr<UserOnly>(new UserOnly(descriptor));
  }
  UserOnly(const UserOnly&) = delete;
  UserOnly& operator=(const UserOnly&) = delete;
  ~UserOnly() { ::LocalFree(attributes_.lpSecurityDescriptor); }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  explicit UserOnly(PSECURITY_DESCRIPTOR descriptor) : attributes_{sizeof attributes_, descriptor, FALSE} {}
  SECURITY_ATTRIBUTES attributes_;
};

// One more instance of the pipe; the first of all when `first`.
HANDLE make_instance(const std::wstring& name, UserOnly& security, bool first) {
  return ::CreateNamedPipeW(name.c_str(),
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            static_cast<DWORD>(kMaxHandOffClients + 1), kBufferSize, kBufferSize, 0,
                            security.attributes());
}

bool signalled(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The running copy's end of one pipe instance with its overlapped I/O: a
// connection wait or a read in `io_`, the acknowledgement in `write_`.
class Instance {
 public:
  static std::unique_ptr<Instance> adopt(HANDLE pipe) {
    if (pipe == INVALID_HANDLE_VALUE) return nullptr;
    auto instance = std::unique_ptr<Instance>(new Instance(pipe));
    if (!instance->io_.hEvent || !instance->write_.hEvent) return nullptr;
    return instance;
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance() {
    // The system writes into `io_` and the buffer until the I/O has ended.
    ::CancelIoEx(pipe_, nullptr);
    DWORD n = 0;
    if (busy_) ::GetOverlappedResult(pipe_, &io_, &n, TRUE);
    if (answering_) ::GetOverlappedResult(pipe_, &write_, &n, TRUE);
    ::CloseHandle(pipe_);
    if (io_.hEvent) ::CloseHandle(io_.hEvent);
    if (write_.hEvent) ::CloseHandle(write_.hEvent);
  }

  // Set when the connection wait or the read has ended.
  HANDLE event() const { return io_.hEvent; }

  // Waits for a client to connect.
  bool connect() {
    start();
    if (::ConnectNamedPipe(pipe_, &io_)) return true;
    const DWORD code = ::GetLastError();
    if (code == ERROR_IO_PENDING) return true;
    busy_ = false;
    // A client that came before the wait began is connected already.
    if (code == ERROR_PIPE_CONNECTED) return ::SetEvent(io_.hEvent);
    return false;
  }
  // Reads up to `n` bytes (at most the buffer's size).
  bool read(std::size_t n) {
    start();
    if (::ReadFile(pipe_, buffer_, static_cast<DWORD>(std::min<std::size_t>(n, kBufferSize)), nullptr, &io_))
      return true;
    if (::GetLastError() == ERROR_IO_PENDING) return true;
    busy_ = false;
    return false;
  }
  // What the ended wait or read moved: none when it failed.
  std::optional<std::string_view> finish() {
    if (!busy_) return std::string_view();  // connected before the wait began
    busy_ = false;
    DWORD n = 0;
    if (!::GetOverlappedResult(pipe_, &io_, &n, FALSE)) return std::nullopt;
    return std::string_view(buffer_, n);
  }
  // Writes the acknowledgement; a pipe that takes it at once is the rule,
  // and it is not waited for.
  void answer(std::string_view ack) {
    ::ResetEvent(write_.hEvent);
    answering_ = true;
    if (!::WriteFile(pipe_, ack.data(), static_cast<DWORD>(ack.size()), nullptr, &write_) &&
        ::GetLastError() != ERROR_IO_PENDING)
      answering_ = false;
    answered_ = true;
  }
  // Answered: only the client's closing is still awaited.
  bool answered() const { return answered_; }

 private:
  explicit Instance(HANDLE pipe) : pipe_(pipe) {
    io_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    write_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void start() {
    HANDLE event = io_.hEvent;
    io_ = OVERLAPPED{};
    io_.hEvent = event;
    ::ResetEvent(event);
    busy_ = true;
  }

  HANDLE pipe_;
  OVERLAPPED io_{};
  OVERLAPPED write_{};
  bool busy_ = false;
  bool answering_ = false;
  bool answered_ = false;
  char buffer_[kBufferSize];
};

using Clients = HandOffClients<std::unique_ptr<Instance>>;

// The later copy's end of the pipe, opened for overlapped I/O so that each
// wait ends at the deadline.
class PipeLink final : public HandOffLink {
 public:
  explicit PipeLink(HANDLE pipe) : pipe_(pipe), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  PipeLink(const PipeLink&) = delete;
  PipeLink& operator=(const PipeLink&) = delete;
  ~PipeLink() {
    if (event_) ::CloseHandle(event_);
    ::CloseHandle(pipe_);
  }
  Outcome write(std::string_view bytes, Clock::time_point until) override {
    return io(true, const_cast<char*>(bytes.data()), bytes.size(), until);
  }
  Outcome read(std::span<char> buffer, Clock::time_point until) override {
    return io(false, buffer.data(), buffer.size(), until);
  }

 private:
  Outcome io(bool writing, char* data, std::size_t size, Clock::time_point until) {
    if (!event_) return {Io::Closed};
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ::ResetEvent(event_);
    const auto n = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    const BOOL done = writing ? ::WriteFile(pipe_, data, n, nullptr, &ov) : ::ReadFile(pipe_, data, n, nullptr, &ov);
    if (!done && ::GetLastError() != ERROR_IO_PENDING) return {Io::Closed};
    DWORD moved = 0;
    if (::WaitForSingleObject(event_, static_cast<DWORD>(hand_off_wait_ms(until))) != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe_, &ov);
      // It may have ended just before the cancel.
      if (::GetOverlappedResult(pipe_, &ov, &moved, TRUE)) return {Io::Moved, moved};
      return {Io::TimedOut};
    }
    if (!::GetOverlappedResult(pipe_, &ov, &moved, FALSE)) return {Io::Closed};
    return {Io::Moved, moved};
  }

  HANDLE pipe_;
  HANDLE event_;
};

}  // namespace

struct SingleInstanceListener::State {
  std::wstring name;
  std::shared_ptr<UserOnly> security;
  HANDLE first = INVALID_HANDLE_VALUE;  // until the listener takes it
  HANDLE stop = nullptr;
  std::thread listener;
  std::once_flag stopped;
};

namespace {

// The listener thread: one instance waits for the next client while the
// connected ones are read as their bytes come, each dropped at its deadline.
void serve(SingleInstanceListener::State& s, const SingleInstanceListener::Receiver& on_message) {
  auto listening = Instance::adopt(std::exchange(s.first, INVALID_HANDLE_VALUE));
  if (listening && !listening->connect()) listening.reset();
  Clients clients;
  for (;;) {
    // The next client's instance, made once a client has taken the last one
    // (and after the oldest made room, so the instances stay within their
    // number). Should that fail, it is tried again shortly.
    if (!listening) {
      listening = Instance::adopt(make_instance(s.name, *s.security, false));
      if (listening && !listening->connect()) listening.reset();
    }
    std::vector<HANDLE> events{s.stop};
    if (listening) events.push_back(listening->event());
    for (std::size_t i = 0; i < clients.size(); ++i) events.push_back(clients[i].connection->event());
    auto wait = clients.empty() ? INFINITE : static_cast<DWORD>(hand_off_wait_ms(clients.next_deadline()));
    if (!listening) wait = std::min<DWORD>(wait, 100);
    if (::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, wait) == WAIT_FAILED) break;
    if (signalled(s.stop)) break;

    // From the back, so that dropping one leaves the others' indexes alone.
    for (std::size_t i = clients.size(); i-- > 0;) {
      auto& c = clients[i];
      Instance& pipe = *c.connection;
      if (!signalled(pipe.event())) continue;
      auto got = pipe.finish();
      if (!got) {  // the client closed or broke off
        clients.drop(i);
        continue;
      }
      if (pipe.answered()) {  // anything more is ignored until the client closes
        if (!pipe.read(kBufferSize)) clients.drop(i);
        continue;
      }
      const auto state = c.reader.take(*got);
      if (state == HandOffReader::State::More) {
        if (!pipe.read(c.reader.wanted(kBufferSize))) clients.drop(i);
        continue;
      }
      // Closing at once could lose the answer before the client reads it:
      // the client closes once it has it, or its deadline comes.
      if (state == HandOffReader::State::Done && offer_hand_off(c.reader.body(), on_message)) {
        pipe.answer(kHandOffAck);
        if (pipe.read(kBufferSize)) continue;
      }
      clients.drop(i);
    }
    clients.drop_late();

    if (listening && signalled(listening->event())) {
      const bool connected = listening->finish().has_value();
      if (connected) {
        auto& c = clients.admit(std::move(listening));
        if (!c.connection->read(c.reader.wanted(kBufferSize))) clients.drop(clients.size() - 1);
      }
      listening.reset();
    }
  }
}

}  // namespace

std::expected<std::filesystem::path, std::string> single_instance_endpoint(std::string_view identifier) {
  if (identifier.empty()) return fail("the application identifier is empty");
  auto sid = user_sid();
  if (!sid) return std::unexpected(sid.error());
  const std::u16string id = base::utf8_to_utf16(identifier);
  return std::filesystem::path(L"\\\\.\\pipe\\" + std::wstring(id.begin(), id.end()) + L".single-instance." + *sid);
}

std::expected<bool, std::string> send_hand_off(const std::filesystem::path& path, std::string_view body,
                                               std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  auto wire = hand_off_wire(body);
  if (!wire) return std::unexpected(wire.error());
  const std::wstring& name = path.native();
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (;;) {
    // Identification only: the running copy may learn who we are, not act as us.
    pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return false;
    if (code != ERROR_PIPE_BUSY) return fail(error_text("cannot connect", code));
    // Every instance is taken: the listener makes the next one soon.
    const int left = hand_off_wait_ms(until);
    if (left == 0) return fail("no connection within " + hand_off_seconds(deadline));
    if (!::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left))) {
      code = ::GetLastError();
      if (code == ERROR_FILE_NOT_FOUND) return false;
      if (code != ERROR_SEM_TIMEOUT && code != ERROR_PIPE_BUSY) return fail(error_text("cannot connect", code));
    }
  }
  PipeLink link(pipe);
  // Anyone may make a pipe by this name: the arguments go only to this user's copy.
  if (auto owner = check_pipe_server_user(pipe); !owner) {
    if (owner.error().code == ERROR_ACCESS_DENIED) return fail("the copy listening there runs as another user");
    return fail(error_text("cannot tell who listens there", static_cast<DWORD>(owner.error().code)));
  }
  auto exchanged = exchange_hand_off(link, *wire, until, deadline);
  if (!exchanged) return std::unexpected(exchanged.error());
  return true;
}

std::expected<SingleInstanceListener::Started, std::string> SingleInstanceListener::start(
    const std::filesystem::path& path, std::string_view own, Receiver on_message) {
  auto security = UserOnly::make();
  if (!security) return std::unexpected(security.error());
  const std::wstring& name = path.native();

  // Copies starting together take turns: the one whose turn it is looks for a
  // running copy and, finding none, makes the pipe before the next looks. The
  // lock is named like the pipe, in the namespace every session shares (the
  // pipe's own); it is this user's alone, and it is free again when its
  // holder ends, however it ends.
  const std::wstring lock_name = L"Global\\" + path.filename().wstring();
  HANDLE lock = ::CreateMutexW((*security)->attributes(), FALSE, lock_name.c_str());
  if (!lock) return fail(error_text("cannot make the start-up lock", ::GetLastError()));
  const DWORD turn = ::WaitForSingleObject(lock, static_cast<DWORD>(kHandOffDeadline.count()));
  if (turn != WAIT_OBJECT_0 && turn != WAIT_ABANDONED) {
    ::CloseHandle(lock);
    return Started{nullptr, fail("another copy did not finish starting within " + hand_off_seconds(kHandOffDeadline))};
  }
  struct Unlock {
    HANDLE lock;
    ~Unlock() {
      ::ReleaseMutex(lock);
      ::CloseHandle(lock);
    }
  } unlock{lock};

  auto handed = send_hand_off(path, own);
  if (!handed) return Started{nullptr, std::unexpected(handed.error())};
  if (*handed) return Started{nullptr, {}};

  // No one answered. The first instance also fails when a pipe of that name
  // appeared meanwhile (another user's, since this user's copies wait their turn).
  HANDLE first = make_instance(name, **security, true);
  if (first == INVALID_HANDLE_VALUE) return fail(error_text("cannot listen at " + narrow(name), ::GetLastError()));
  auto state = std::make_shared<State>();
  state->name = name;
  state->security = *security;
  state->first = first;
  state->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!state->stop) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(first);
    return fail(error_text("cannot make an event", code));
  }
  state->listener = start_listener([s = state.get(), cb = std::move(on_message)] { serve(*s, cb); });
  return Started{std::shared_ptr<SingleInstanceListener>(new SingleInstanceListener(std::move(state))), {}};
}

void SingleInstanceListener::stop() {
  std::call_once(state_->stopped, [s = state_.get()] {
    ::SetEvent(s->stop);
    end_listener(s->listener);
    if (s->first != INVALID_HANDLE_VALUE) ::CloseHandle(std::exchange(s->first, INVALID_HANDLE_VALUE));
    ::CloseHandle(s->stop);
  });
}

SingleInstanceListener::~SingleInstanceListener() { stop(); }

}  // namespace tessaryn::os
