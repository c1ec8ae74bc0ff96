// One update check at a time. A check asked for while another is running (or
// waiting to run) gets that check's outcome instead of asking the endpoint
// again, so however many windows ask, the network holds one thread.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "integrations/updater/update_check.h"
#include "integrations/updater/updater_error.h"

namespace tessaryn::updater {

using CheckOutcome = std::expected<std::optional<Update>, UpdaterError>;
using CheckWaiter = std::move_only_function<void(const CheckOutcome&)>;

class CheckFlight {
 public:
  // Adds `waiter` to the current check's. True when no check was under way:
  // the caller must then run one with run(). Never waits.
  bool join(CheckWaiter waiter);
  // Runs `check` and hands its outcome to every waiter of this flight, in the
  // order they joined, on the calling thread; a waiter that joins afterwards
  // starts the next flight. A check that throws still settles its waiters
  // (with an error), then the exception goes on.
  void run(const std::function<CheckOutcome()>& check);

 private:
  std::mutex mu_;
  bool running_ = false;
  std::vector<CheckWaiter> waiters_;
};

// The program's one flight, shared by the update task and the page's checks.
CheckFlight& update_check_flight();

// The update task's check: joins the flight under way and waits for its
// outcome, or runs the check on this thread when none is.
CheckOutcome shared_check_for_update(const Updater& updater);

}  // namespace tessaryn::updater
