/*
 * Carries work from any thread to the main thread in posting order, and turns an exception
 * escaping that work into the end of the process. Posting and closing share one lock, so a task is
 * either queued before the close or refused.
 */
#include <exception>

#include "base/log.h"
#include "framework/core.h"

namespace tessaryn::fw::detail {

bool MainQueue::post(Task task) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(task));
  }
  // Called with the lock released, since a waker that drains at once would otherwise deadlock on
  // mu_.
  if (waker_) waker_();
  return true;
}

void MainQueue::drain() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mu_);
      if (items_.empty() || closed_) return;
      task = std::move(items_.front());
      items_.pop_front();
    }
    // Runs unlocked, so the task may post or close the queue itself.
    main_boundary([&] { task(); });
  }
}

void MainQueue::close() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(items_);
  }
  // Destroyed outside the lock: a dropped task's captures may post or answer.
  while (!dropped.empty()) {
    try {
      dropped.pop_front();
    } catch (...) {
    }
  }
}

bool MainQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t MainQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace tessaryn::fw::detail

namespace tessaryn::fw {

void main_boundary(const std::function<void()>& body) {
  auto die = [](std::string_view message) {
    base::eprint(message);
    exit_process(101);
  };
  try {
    body();
  } catch (const ProcessExit&) {
    // Without this clause the catch-all below would replace the requested exit code with 101.
    throw;
  } catch (const FatalError& e) {
    die(e.message);
  } catch (const std::exception& e) {
    die(e.what());
  } catch (...) {
    die("unknown exception on the main thread");
  }
}

}  // namespace tessaryn::fw
