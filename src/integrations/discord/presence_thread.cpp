#include "integrations/discord/presence_thread.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "framework/runtime.h"

namespace tessaryn::discord {
namespace {

using Clock = std::chrono::steady_clock;

// How long past its stop time the exit waits for a thread that has not ended.
constexpr std::chrono::milliseconds kStopGrace{250};

struct PresenceState {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<PresenceJob> waiting;
  bool alive = false;  // a thread runs the loop
  bool busy = false;   // it is inside a job
  std::optional<Deadline> stop_by;
};

// Never destroyed: the thread may still be in an exchange when the process ends.
PresenceState& state() {
  static PresenceState* const s = new PresenceState;
  return *s;
}

void presence_loop(PresenceState& s) {
  // Also when a job ends the thread with a fatal error: the next job then
  // starts a new one. A stop is over once the thread has ended, whether or
  // not its caller still waits.
  struct Ended {
    PresenceState& s;
    ~Ended() {
      std::lock_guard lock(s.mu);
      s.alive = false;
      s.busy = false;
      if (s.stop_by) {
        s.waiting.clear();
        s.stop_by.reset();
      }
      s.changed.notify_all();
    }
  } ended{s};
  while (true) {
    PresenceJob job;
    Deadline deadline;
    {
      std::unique_lock lock(s.mu);
      s.busy = false;
      s.changed.notify_all();
      s.changed.wait(lock, [&] { return !s.waiting.empty() || s.stop_by; });
      if (s.waiting.empty()) return;
      if (s.stop_by && Clock::now() >= *s.stop_by) return;
      job = std::move(s.waiting.front());
      s.waiting.pop_front();
      s.busy = true;
      deadline = std::min(exchange_deadline(), s.stop_by.value_or(Deadline::max()));
    }
    job(deadline);
  }
}

}  // namespace

void post_presence_job(PresenceJob job) {
  PresenceState& s = state();
  std::lock_guard lock(s.mu);
  if (s.stop_by) return;
  if (s.waiting.size() >= kMaxWaitingPresenceJobs) s.waiting.pop_front();
  s.waiting.push_back(std::move(job));
  if (!s.alive) {
    auto thread = fw::spawn_thread(fw::ThreadOptions{"discord-rpc"}, [&s] { presence_loop(s); });
    if (!thread) fw::fatal("failed to spawn thread");
    // Detached: nothing joins it; the stop waits for `alive` instead.
    s.alive = true;
  }
  s.changed.notify_all();
}

bool wait_for_presence_jobs(Deadline until) {
  PresenceState& s = state();
  std::unique_lock lock(s.mu);
  return s.changed.wait_until(lock, until, [&] { return s.waiting.empty() && !s.busy; });
}

void stop_presence_thread(Deadline until) {
  PresenceState& s = state();
  std::unique_lock lock(s.mu);
  s.stop_by = until;
  s.changed.notify_all();
  if (!s.alive) {
    s.waiting.clear();
    s.stop_by.reset();
    return;
  }
  (void)s.changed.wait_until(lock, until + kStopGrace, [&] { return !s.alive; });
}

}  // namespace tessaryn::discord
