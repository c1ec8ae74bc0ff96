// Main-thread delivery: a worker sends a window operation and waits until the
// headless main thread has applied it (a visibility query answered behind
// it), against a bare mutex and condition variable hand-off between two
// threads.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/url.h"
#include "framework/app.h"
#include "framework/bridge.h"
#include "framework/window.h"
#include "platform/headless/desktop.h"

namespace {

namespace fw = tessaryn::fw;

class GrantAll : public fw::AccessAuthority {
 public:
  bool allows(std::string_view, std::string_view, const fw::PageOrigin&) const override { return true; }
};

// Carries the app handle from the setup hook to the Program constructor. A promise can be
// fulfilled and its future taken only once, so a second Program in the same process would throw.
std::promise<fw::AppHandle> g_ready;

fw::Result<void> publish_app(fw::App& app) {
  g_ready.set_value(app.handle());
  return {};
}

// A program on the headless desktop with one hidden window; it exits when
// the benchmarks are done.
struct Program {
  std::future<int> exit_code;
  fw::AppHandle app;
  std::optional<fw::WebviewWindow> window;

  Program() {
    auto ready = g_ready.get_future();
    exit_code = tessaryn::headless::start_process(
        [] {
          fw::AppContext context;
          context.config = {{"identifier", "bench.tessaryn.delivery"}};
          context.access = std::make_shared<GrantAll>();
          auto builder = fw::new_app_builder();
          builder.set_setup_hook(publish_app);
          auto built = fw::build_app(std::move(builder), std::move(context));
          if (!built) throw fw::FatalError{built.error().text};
          fw::run_app(std::move(*built), nullptr);
        },
        {"bench"});
    // The bounded wait turns a program that never reaches its setup hook into a message and exit
    // code 1, where ready.get() alone would block for ever.
    if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      std::fprintf(stderr, "the headless program did not start\n");
      std::exit(1);
    }
    app = ready.get();
    auto built = fw::build_webview_window(
        fw::new_webview_window_builder(app, "bench", *tessaryn::base::Url::parse("https://site.test/")).visible(false));
    if (!built) {
      std::fprintf(stderr, "no window: %s\n", built.error().text.c_str());
      std::exit(1);
    }
    window = *built;
  }

  ~Program() {
    // The window handle is released before the exit request. If the program has not ended after
    // ten seconds, _Exit stops the process without running further static destructors.
    window.reset();
    (void)fw::request_exit(app, 0);
    if (exit_code.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::_Exit(1);
  }
};

// The benchmark library may call a benchmark function several times while it settles the iteration
// count. The static keeps one program and one window running across those calls.
Program& program() {
  static Program p;
  return p;
}

void window_message(benchmark::State& state) {
  const fw::WebviewWindow& window = *program().window;
  bool show = true;
  for (auto _ : state) {
    if (!fw::send_window_message(window, show ? fw::show_window() : fw::hide_window())) {
      state.SkipWithError("the message was not delivered");
      break;
    }
    // The query follows the message to the same window, so a matching answer shows that the
    // operation was applied first. One iteration is therefore a full round trip, not just a send.
    const auto visible = fw::is_window_visible(window);
    if (!visible || *visible != show) {
      state.SkipWithError("the operation was not applied before the answer");
      break;
    }
    show = !show;
  }
}
// Wall time is needed because the calling thread mostly sleeps while another thread works. It also
// adds the same suffix to both names, so "main_thread_delivery/window_message/real_time" finds
// "main_thread_delivery/baseline/real_time" when the ratios are printed.
BENCHMARK(window_message)->Name("main_thread_delivery/window_message")->UseRealTime();

// The same round trip with nothing but a mutex and two condition variables.
void bare_hand_off(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable to_main, to_worker;
  // The mutex guards both counters, and requests leads answers by at most one: 1 and 0 wake the
  // main thread, 1 and 1 wake the worker.
  long requests = 0, answers = 0;
  bool stop = false, shown = false;
  std::thread main_thread([&] {
    std::unique_lock lock(mutex);
    while (true) {
      to_main.wait(lock, [&] { return stop || requests > answers; });
      if (stop) return;
      shown = !shown;
      ++answers;
      to_worker.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    ++requests;
    to_main.notify_one();
    // Waiting releases the mutex, which lets the other thread take it and answer.
    to_worker.wait(lock, [&] { return answers == requests; });
    benchmark::DoNotOptimize(shown);
  }
  {
    // Setting stop under the mutex keeps it from falling between the other thread's predicate
    // check and its sleep. That would lose the wake-up and leave join() waiting for ever.
    std::lock_guard lock(mutex);
    stop = true;
  }
  to_main.notify_one();
  main_thread.join();
}
BENCHMARK(bare_hand_off)->Name("main_thread_delivery/baseline")->UseRealTime();

}  // namespace
