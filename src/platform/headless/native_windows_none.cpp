// The fake desktop's records have no window of the system's behind them.
#include "platform/headless/native_windows.h"

namespace tessaryn::headless::native {

std::uintptr_t create_window(const std::string&, std::uintptr_t numbered) { return numbered; }
void show_window(std::uintptr_t, bool) {}
void set_click_through(std::uintptr_t, bool) {}
void destroy_window(std::uintptr_t) {}

void wake_loop() {}

void wait_for_work(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                   const std::function<bool()>& ready) {
  changed.wait(lock, ready);
}

}  // namespace tessaryn::headless::native
