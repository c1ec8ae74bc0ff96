// The fake desktop's event loop on the program's main thread: the framework's
// work and the page side's events in turn, the wake-ups other threads post,
// and the test's hold on it (held start, stop, barrier).
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/headless/desktop_state.h"

namespace tessaryn::headless {

Impl& impl() {
  static Impl* i = new Impl();  // outlives every thread that may still read it
  return *i;
}

fw::Result<void> HeadlessBackend::init() { return {}; }

int HeadlessBackend::run_loop(fw::LoopHooks hooks) {
  fw::assert_main_thread();
  auto& d = impl();
  bool woken_before = false;
  {
    std::unique_lock lock(d.mu);
    d.waiting_at_start = true;
    d.notify();
    d.changed.wait(lock, [&] { return !d.hold_start || d.quit_code; });
    d.waiting_at_start = false;
    if (d.quit_code) return *d.quit_code;
    woken_before = std::exchange(d.woken, false);
  }
  // As on the desktop, work whose wake came before the loop started runs
  // before the loop's first hook.
  if (woken_before && hooks.drain) hooks.drain();
  if (hooks.ready) hooks.ready();
  for (;;) {
    {
      std::lock_guard lock(d.mu);
      d.woken = false;
      if (d.quit_code) return *d.quit_code;
    }
    if (hooks.drain) hooks.drain();
    // Page-side events one at a time, each followed by the work it caused,
    // as a desktop dispatches one message and then runs what it queued.
    for (;;) {
      std::function<void()> event;
      {
        std::lock_guard lock(d.mu);
        if (d.injected.empty() || d.quit_code) break;
        event = std::move(d.injected.front());
        d.injected.pop_front();
      }
      event();
      event = nullptr;
      {
        std::lock_guard lock(d.mu);
        if (d.quit_code) return *d.quit_code;
      }
      if (hooks.drain) hooks.drain();
    }
    std::unique_lock lock(d.mu);
    if (d.quit_code) return *d.quit_code;
    native::wait_for_work(lock, d.changed, [&] { return d.woken || d.quit_code || !d.injected.empty(); });
  }
}

void HeadlessBackend::quit(int code) {
  auto& d = impl();
  {
    std::lock_guard lock(d.mu);
    if (!d.quit_code) d.quit_code = code;
  }
  d.notify();
}

void HeadlessBackend::wake() {
  auto& d = impl();
  {
    std::lock_guard lock(d.mu);
    d.woken = true;
  }
  d.notify();
}

bool Desktop::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto& d = impl();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(d.mu);
    d.changed.wait_for(lock, 10ms);
  }
}

void Desktop::hold_loop_start() {
  auto& d = impl();
  std::lock_guard lock(d.mu);
  d.hold_start = true;
}

void Desktop::release_loop_start() {
  auto& d = impl();
  {
    std::lock_guard lock(d.mu);
    d.hold_start = false;
  }
  d.notify();
}

bool Desktop::loop_start_held() const {
  auto& d = impl();
  std::lock_guard lock(d.mu);
  return d.waiting_at_start && d.hold_start;
}

bool Desktop::wake_pending() const { return read_locked(impl(), &Impl::woken); }

void Desktop::stop_loop(int code) {
  auto& d = impl();
  {
    std::lock_guard lock(d.mu);
    if (!d.quit_code) d.quit_code = code;
  }
  d.notify();
}

bool main_thread_busy() {
  if (fw::queued_main_work() > 0) return true;
  auto& d = impl();
  std::lock_guard lock(d.mu);
  return !d.injected.empty();
}

bool Desktop::call_on_main(std::function<void()> fn, std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // Runs once the main thread has nothing else queued, so everything asked of
  // it before (and all that caused) has happened; a thread that keeps the
  // queue busy delays it a bounded number of turns.
  auto step = std::make_shared<std::function<void()>>();
  *step = [done, fn = std::move(fn), weak = std::weak_ptr<std::function<void()>>(step), turns = 0]() mutable {
    if (main_thread_busy() && ++turns < 200) {
      if (auto self = weak.lock()) impl().post([self] { (*self)(); });
      return;
    }
    fn();
    done->set_value();
  };
  if (!impl().post([step] { (*step)(); })) return false;
  if (future.wait_for(timeout) != std::future_status::ready) return false;
  try {
    future.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace tessaryn::headless

namespace tessaryn::fw {
std::unique_ptr<Backend> make_backend() { return std::make_unique<headless::HeadlessBackend>(); }
}  // namespace tessaryn::fw
