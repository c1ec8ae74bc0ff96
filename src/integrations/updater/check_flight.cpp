/*
 * Merges overlapping update checks into one run whose outcome goes to every waiter. join() queues
 * a waiter and tells the first caller to call run(), which does the check without holding the
 * lock, then takes the whole list and clears the running flag in one locked step. A waiter
 * therefore belongs either to this flight or to the next, and none is left without a runner.
 */
#include "integrations/updater/check_flight.h"

#include <condition_variable>
#include <exception>
#include <memory>

namespace tessaryn::updater {

bool CheckFlight::join(CheckWaiter waiter) {
  std::lock_guard lock(mu_);
  waiters_.push_back(std::move(waiter));
  // exchange() returns the old flag, so of several callers at once only the one that finds false
  // becomes the runner.
  return !std::exchange(running_, true);
}

void CheckFlight::run(const std::function<CheckOutcome()>& check) {
  const auto settle = [this](const CheckOutcome& outcome) {
    std::vector<CheckWaiter> waiters;
    {
      std::lock_guard lock(mu_);
      waiters.swap(waiters_);
      running_ = false;
    }
    // The lock is released by now, so a waiter may call join() again without a deadlock.
    for (auto& waiter : waiters) {
      // One waiter's fault does not keep the others from their answer.
      try {
        waiter(outcome);
      } catch (...) {
      }
    }
  };
  CheckOutcome outcome;
  try {
    outcome = check();
  } catch (...) {
    const std::string text = "the update check stopped unexpectedly";
    settle(std::unexpected(UpdaterError::wrapping(UpdaterErrorKind::Io, text,
                                                  "Custom { kind: Other, error: " + debug_quote(text) + " }")));
    throw;
  }
  settle(outcome);
}

CheckFlight& update_check_flight() {
  static CheckFlight flight;
  return flight;
}

CheckOutcome shared_check_for_update(const Updater& updater) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<CheckOutcome> outcome;
  };
  auto slot = std::make_shared<Slot>();
  auto& flight = update_check_flight();
  const bool first = flight.join([slot](const CheckOutcome& outcome) {
    std::lock_guard lock(slot->mu);
    slot->outcome = outcome;
    slot->cv.notify_all();
  });
  if (first) flight.run([&updater] { return check_for_update(updater); });
  std::unique_lock lock(slot->mu);
  // The flight's runner always settles its waiters, and every request of a
  // check is bounded in time.
  slot->cv.wait(lock, [&] { return slot->outcome.has_value(); });
  return std::move(*slot->outcome);
}

}  // namespace tessaryn::updater
