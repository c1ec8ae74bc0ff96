// The headless OS facade's Discord pipes: the local client's ends tests
// listen with, and the program's connections to them (open, read with a
// deadline, write, close).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/headless/os_desktop_state.h"

namespace tessaryn::headless {

// Lets the free functions below reach the state of a pipe end. The accessors take no lock, so
// callers must hold the end's mutex while using the references, except for the mutex itself.
struct PipeAccess {
  static std::mutex& mu(DiscordPipeEnd& e) { return e.mu_; }
  static std::condition_variable& cv(DiscordPipeEnd& e) { return e.cv_; }
  static std::string& to_program(DiscordPipeEnd& e) { return e.to_program_; }
  static std::string& from_program(DiscordPipeEnd& e) { return e.from_program_; }
  static std::uint64_t& connection(DiscordPipeEnd& e) { return e.connection_; }
  static bool& connected(DiscordPipeEnd& e) { return e.connected_; }
  static int& connections(DiscordPipeEnd& e) { return e.connections_; }
};

// Returns a copy of what the program has written. Neither hanging up nor closing clears it, so it
// runs on across connections.
std::string DiscordPipeEnd::received() const {
  std::lock_guard lock(mu_);
  return from_program_;
}

bool DiscordPipeEnd::wait_received(std::size_t bytes, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count is a total, not bytes yet to come: after 10 bytes, waiting for 10 returns at once,
  // and waiting for 5 more means asking for 15. A timeout gives false.
  return cv_.wait_for(lock, timeout, [&] { return from_program_.size() >= bytes; });
}

void DiscordPipeEnd::send(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // No connection is required: bytes queued beforehand wait for the next one, as opening does not
  // clear the queue.
  to_program_.append(bytes);
  cv_.notify_all();
}

// Drops bytes the program has not read yet and wakes a blocked read_pipe, which then returns 0.
void DiscordPipeEnd::hang_up() {
  std::lock_guard lock(mu_);
  connected_ = false;
  to_program_.clear();
  cv_.notify_all();
}

bool DiscordPipeEnd::connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

int DiscordPipeEnd::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::shared_ptr<DiscordPipeEnd> OsDesktop::listen_discord_pipe(unsigned index) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Listening again on the same index returns the existing end, with its state intact.
  auto& end = s.listeners[index];
  if (!end) end = std::make_shared<DiscordPipeEnd>();
  return end;
}

void OsDesktop::stop_listening(unsigned index) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Only new opens are affected. Open handles share ownership of the end and go on working, while
  // listening again on this index creates a fresh end.
  s.listeners.erase(index);
}

}  // namespace tessaryn::headless

namespace tessaryn::os {

using headless::PipeAccess;

std::expected<PipeHandle, OsError> open_discord_pipe(unsigned index) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("OpenDiscordPipe", {static_cast<std::intptr_t>(index)});
  if (auto code = s.take_failure(OsFn::OpenDiscordPipe, index))
    return std::unexpected(OsError::from_code(static_cast<std::int32_t>(*code)));
  auto it = s.listeners.find(index);
  if (it == s.listeners.end()) return std::unexpected(OsError::from_code(ERROR_FILE_NOT_FOUND));
  headless::DiscordPipeEnd& end = *it->second;
  // The end's lock is taken inside the desktop's. The other pipe functions release the desktop's
  // lock before taking the end's, so the two are never taken in the opposite order.
  std::lock_guard end_lock(PipeAccess::mu(end));
  if (PipeAccess::connected(end)) return std::unexpected(OsError::from_code(ERROR_PIPE_BUSY));
  PipeAccess::connected(end) = true;
  ++PipeAccess::connections(end);
  // The number ties the handle to this connection. If the first gets 1 and the end hangs up, a
  // reopen gets 2, and the old handle no longer matches even though the end is connected again.
  const std::uint64_t connection = ++PipeAccess::connection(end);
  const PipeHandle handle = s.next_pipe++;
  s.pipes.emplace(handle, headless::Pipe{it->second, connection});
  return handle;
}

namespace {
// The far end of an open pipe handle, checked under the desktop's lock.
std::optional<headless::Pipe> pipe_of(PipeHandle pipe, std::string name, OsFn fn, std::optional<OsError>& error) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log(std::move(name), {static_cast<std::intptr_t>(pipe)});
  if (auto code = s.take_failure(fn)) {
    error = OsError::from_code(static_cast<std::int32_t>(*code));
    return std::nullopt;
  }
  auto it = s.pipes.find(pipe);
  if (it == s.pipes.end()) {
    error = OsError::from_code(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  // The copy shares ownership of the end, so it outlives the lock and even a close of the handle
  // meanwhile.
  return it->second;
}
}  // namespace

std::expected<std::size_t, OsError> read_pipe(PipeHandle pipe, std::span<std::byte> buffer, PipeDeadline deadline) {
  std::optional<OsError> error;
  auto p = pipe_of(pipe, "ReadFile", OsFn::ReadPipe, error);
  if (!p) return std::unexpected(*error);
  headless::DiscordPipeEnd& end = *p->end;
  std::unique_lock lock(PipeAccess::mu(end));
  auto live = [&] { return PipeAccess::connected(end) && PipeAccess::connection(end) == p->connection; };
  // Waits on the end's lock alone, leaving the desktop free for other calls. The condition is
  // tested before the deadline counts, so queued bytes are returned even when the deadline has
  // passed.
  if (!PipeAccess::cv(end).wait_until(lock, deadline, [&] {
        return !live() || !PipeAccess::to_program(end).empty() || buffer.empty();
      }))
    return std::unexpected(OsError::from_code(WAIT_TIMEOUT));
  // A lost connection reads as 0 bytes, not as an error; an empty buffer also gives 0.
  if (!live()) return 0;
  std::string& queued = PipeAccess::to_program(end);
  // Takes what fits and leaves the rest: with 10 bytes queued and room for 4, the next read starts
  // at the fifth.
  const std::size_t n = std::min(buffer.size(), queued.size());
  std::memcpy(buffer.data(), queued.data(), n);
  queued.erase(0, n);
  return n;
}

// The fake Discord end takes every byte at once: a write never waits.
std::expected<std::size_t, OsError> write_pipe(PipeHandle pipe, std::span<const std::byte> bytes, PipeDeadline) {
  std::optional<OsError> error;
  auto p = pipe_of(pipe, "WriteFile", OsFn::WritePipe, error);
  if (!p) return std::unexpected(*error);
  headless::DiscordPipeEnd& end = *p->end;
  std::lock_guard lock(PipeAccess::mu(end));
  // A handle from an earlier connection is refused too, so its bytes can't mix with those of the
  // current one.
  if (!PipeAccess::connected(end) || PipeAccess::connection(end) != p->connection)
    return std::unexpected(OsError::from_code(ERROR_NO_DATA));
  PipeAccess::from_program(end).append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Wakes a test blocked in wait_received.
  PipeAccess::cv(end).notify_all();
  return bytes.size();
}

void close_pipe(PipeHandle pipe) {
  std::shared_ptr<headless::DiscordPipeEnd> end;
  std::uint64_t connection = 0;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.log("CloseHandle", {static_cast<std::intptr_t>(pipe)});
    auto it = s.pipes.find(pipe);
    // An unknown or already closed handle is logged and otherwise ignored.
    if (it == s.pipes.end()) return;
    // Keeps the end alive once its entry is erased, as stop_listening may have dropped the other
    // reference.
    end = it->second.end;
    connection = it->second.connection;
    s.pipes.erase(it);
  }
  std::lock_guard lock(PipeAccess::mu(*end));
  // Only the current connection is ended. Without this check, closing a stale handle after a
  // reconnect would cut off the new connection and discard its queued bytes.
  if (PipeAccess::connection(*end) == connection && PipeAccess::connected(*end)) {
    PipeAccess::connected(*end) = false;
    PipeAccess::to_program(*end).clear();
    PipeAccess::cv(*end).notify_all();
  }
}

}  // namespace tessaryn::os
