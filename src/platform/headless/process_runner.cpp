// Runs a whole program on the fake desktop: a fresh thread becomes its main
// thread, the desktop's records of the last program go, and the program's
// exit code (or 101 after a fatal error) is its result.
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/headless/desktop_state.h"

namespace tessaryn::headless {
namespace {

// A fresh desktop for a new program: records of the last one go; the
// configuration a test made beforehand stays.
void reset_for_run() {
  auto& d = impl();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(d.mu);
    d.windows.clear();
    d.boxes.clear();
    d.spawned.clear();
    d.opened.clear();
    dropped.swap(d.injected);
    d.woken = false;
    d.loop_ended = false;
    d.quit_code.reset();
  }
}

// On the program's main thread, as it ends.
void end_run() {
  auto& d = impl();
  std::deque<std::function<void()>> dropped;
  std::vector<std::uintptr_t> handles;
  {
    std::lock_guard lock(d.mu);
    d.loop_ended = true;
    dropped.swap(d.injected);
    for (const auto& [id, r] : d.windows)
      if (!r.state.destroyed) handles.push_back(r.state.handle);
  }
  for (const std::uintptr_t handle : handles) native::destroy_window(handle);
  d.notify();
}

}  // namespace

int run_process(std::function<void()> main_fn, std::vector<std::string> argv) {
  return start_process(std::move(main_fn), std::move(argv)).get();
}

std::future<int> start_process(std::function<void()> main_fn, std::vector<std::string> argv) {
  reset_for_run();
  std::promise<int> done;
  auto result = done.get_future();
  std::thread([main_fn = std::move(main_fn), argv = std::move(argv), done = std::move(done)]() mutable {
    pthread_setname_np(pthread_self(), "main");
    fw::begin_process(std::move(argv));
    int code = 0;
    try {
      main_fn();
    } catch (const fw::ProcessExit& e) {
      code = e.code;
    } catch (const fw::FatalError& e) {
      base::eprint(e.message);
      code = 101;
    } catch (const std::exception& e) {
      base::eprint(e.what());
      code = 101;
    } catch (...) {
      code = 101;
    }
    end_run();
    fw::end_process();
    done.set_value(code);
  }).detach();
  return result;
}

Desktop& desktop() {
  static Desktop d;
  return d;
}

}  // namespace tessaryn::headless
