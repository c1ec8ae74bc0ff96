// The one thread that talks to the local Discord client. The page's presence
// commands hand it their exchange and answer at once, so a Discord client
// that is slow or silent holds no window, no page call and no input hook.
// Jobs run one at a time in the order they were handed over; the thread
// starts with the first job and never touches a window.
#pragma once

#include <cstddef>
#include <functional>

#include "integrations/discord/discord_ipc.h"

namespace tessaryn::discord {

// One exchange; every read and write in it gives up at the deadline it gets.
using PresenceJob = std::move_only_function<void(Deadline)>;

// At most this many jobs wait behind the one that runs. Each job sets the
// whole activity or clears it, so when a stalled client lets more pile up,
// the oldest waiting job, which a later one supersedes, is dropped.
inline constexpr std::size_t kMaxWaitingPresenceJobs = 8;

// Never waits for the thread. Once the thread has been told to stop, a job
// is dropped.
void post_presence_job(PresenceJob job);

// Waits until every job handed over so far has run, or until `until`;
// whether they all had.
bool wait_for_presence_jobs(Deadline until);

// At exit: the jobs still waiting run while time is left before `until`
// (each exchange ending by then at the latest), those left after it are
// dropped, and the thread ends. Returns once it has ended, or shortly after
// `until` if it has not; after an ended thread, later jobs start a new one.
void stop_presence_thread(Deadline until);

}  // namespace tessaryn::discord
