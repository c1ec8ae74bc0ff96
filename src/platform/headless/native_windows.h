// What a window record of the headless desktop is to the system, and how its
// loop waits. On the fake desktop a record is only a record and the loop waits
// on its condition variable; on Windows each record has a real top-level
// window of the main thread, and the loop also runs that thread's messages,
// so the low-level hooks the thread installs, its window procedures and the
// OS facade's window calls act on windows the system knows.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tessaryn::headless::native {

// The handle of a new record's window, made on the main thread: a window of
// the system's titled `title`, or `numbered` where records have none.
std::uintptr_t create_window(const std::string& title, std::uintptr_t numbered);
// Main thread; none of them activates the window.
void show_window(std::uintptr_t handle, bool visible);
// Clicks pass through the window to what lies below it.
void set_click_through(std::uintptr_t handle, bool on);
void destroy_window(std::uintptr_t handle);

// Wakes a loop waiting in wait_for_work (after the state it waits for changed).
void wake_loop();
// Main thread, `lock` held: waits until `ready` holds (checked with the lock
// held), running the thread's messages meanwhile where it has any.
void wait_for_work(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                   const std::function<bool()>& ready);

}  // namespace tessaryn::headless::native
