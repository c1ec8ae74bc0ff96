// Framework internals shared by its own sources (and by the headless test
// harness): the main-thread queue, the process-wide state, the application and
// window records, and the main-thread boundary.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/backend.h"
#include "framework/bridge.h"
#include "framework/error.h"
#include "framework/page_bridge.h"
#include "framework/page_reply.h"
#include "framework/runtime.h"
#include "framework/window.h"

namespace tessaryn::os {
class SingleInstanceListener;
}

namespace tessaryn::fw::detail {

// The one FIFO queue into the main thread. Any thread posts; the backend's
// loop drains it on the main thread after wake(). Once closed, pending work is
// dropped (destroyed unrun) and later posts fail.
class MainQueue {
 public:
  explicit MainQueue(std::function<void()> waker) : waker_(std::move(waker)) {}

  bool post(Task task);
  void drain();  // main thread only
  void close();
  bool closed() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<Task> items_;
  bool closed_ = false;
  std::function<void()> waker_;
};

// Everything the framework keeps for one process (one per headless run).
struct ProcessState {
  std::mutex mu;
  std::shared_ptr<Backend> backend;  // made on first use
  std::atomic<std::thread::id> main_thread{};
  std::vector<std::string> args;
  std::shared_ptr<MainQueue> queue;  // of the built application
  std::weak_ptr<AppCore> app;
  std::atomic<bool> exiting{false};
  bool cleaned_up = false;
};
ProcessState& process();
std::shared_ptr<Backend> backend();       // the process's backend, made on first use
std::shared_ptr<MainQueue> main_queue();  // none before build_app

// Declared for the backends in backend.h.
using fw::begin_process;
using fw::end_process;
using fw::main_boundary;

enum class WindowState { Pending, Live, Failed, Gone };

// The sequence check of main-thread-only state: every function that reads or
// writes it starts with this. Debug builds end the process when it is called
// on another thread; release builds compile it out.
#ifdef NDEBUG
#define TESSARYN_ON_MAIN_THREAD() ((void)0)
#else
#define TESSARYN_ON_MAIN_THREAD() ::tessaryn::fw::assert_main_thread()
#endif

struct WindowCore {
  std::weak_ptr<AppCore> app;
  std::string label;
  // A queued creation's settings: written before the label is registered,
  // then main thread only (TESSARYN_ON_MAIN_THREAD), like everything below.
  std::optional<WindowSpec> queued_spec;
  WindowState state = WindowState::Pending;
  NativeWindowId id = 0;
  std::vector<std::shared_ptr<WindowEventHandler>> handlers;
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  // The origin of the page calls came from last, read once per page URL.
  std::string origin_url;
  std::shared_ptr<const PageOrigin> origin;
  // The page bridge: the secret the shown document's bridge was given at its
  // start (empty until then), the document the main frame committed last
  // (only calls of a document of its origin are heard), and the calls not
  // answered yet, failed when the web process dies under them.
  std::string bridge_secret;
  CommittedPage committed;
  std::vector<std::weak_ptr<PageReply>> in_flight;
  // Its web process has ended and the window has not been revived yet.
  bool process_gone = false;
};

// The ends of the web process (main thread only): the calls they failed and
// how the last one ended, until the windows are revived together; when the
// last ones were, to tell a process that keeps ending.
struct WebProcessEnds {
  static constexpr std::size_t kMaxEnds = 3;
  static constexpr std::chrono::seconds kWindow{60};
  bool revive_pending = false;
  std::string ending;
  std::size_t calls_failed = 0;
  std::deque<std::chrono::steady_clock::time_point> ends;
};

struct AppCore {
  AppContext context;
  InvokeHandler invoke = nullptr;
  SetupHook setup = nullptr;
  EngineLostHook engine_lost = nullptr;
  std::vector<Plugin> plugins;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<MainQueue> queue;

  std::mutex mu;  // guards everything below
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<PluginCommandHandler>, std::less<>> plugin_commands;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::shared_ptr<EventListener>>>, std::less<>>
      listeners;
  std::uint64_t next_listener = 1;
  std::optional<DeepLinkService> deep_link;
  std::optional<UpdaterService> updater;
  bool shell_open = false;
  std::shared_ptr<os::SingleInstanceListener> single_instance;

  // Main thread only: whether setup has run, and the later copies' hand-offs
  // that arrived before it, handled right after it in arrival order.
  bool setup_done = false;
  std::vector<std::function<void()>> after_setup;
  WebProcessEnds process_ends;
};

// Routes one bridge call (main thread): access check, then plugin registry or
// the invoke handler. `reply` is called exactly once, on the main thread.
// A message of a window's page bridge (page_bridge.cpp): a document's start
// is answered with its secret, a call of the shown document is routed,
// anything else refused.
void receive_page_message(const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& window,
                          PageMessage message, const std::shared_ptr<PageReply>& reply);
// Fails the window's calls in flight with `text` (its web process has ended, or
// the window is destroyed); answers how many.
std::size_t fail_page_calls(WindowCore& window, std::string_view text);
// The window's web process has ended (web_process.cpp).
void web_process_gone(const std::shared_ptr<AppCore>& app, WindowCore& window, std::string why);
void route_invoke(const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& window, std::string key,
                  std::string args_json, bool raw_payload, std::string origin_url,
                  std::function<void(bool ok, std::string json)> reply);

// The page origin of a main-frame URL as the backend reports it.
PageOrigin page_origin_of(std::string_view url);

// A value answered once by the main thread; the asker waits for it. When the
// answer object is dropped unanswered (its task was never run), the asker gets
// "failed to receive message from webview".
template <class T>
struct AnswerSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> value;

  void set(Result<T> v) {
    std::lock_guard lock(mu);
    if (value) return;
    value.emplace(std::move(v));
    cv.notify_all();
  }
  Result<T> wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return value.has_value(); });
    return std::move(*value);
  }
};

template <class T>
class Answer {
 public:
  explicit Answer(std::shared_ptr<AnswerSlot<T>> slot) : slot_(std::move(slot)) {}
  Answer(Answer&&) noexcept = default;
  Answer& operator=(Answer&&) noexcept = delete;
  Answer(const Answer&) = delete;
  ~Answer() {
    if (slot_) slot_->set(std::unexpected(recv_failed()));
  }
  void set(Result<T> v) { slot_->set(std::move(v)); }

 private:
  std::shared_ptr<AnswerSlot<T>> slot_;
};

bool on_main_thread();

// Runs `fn` on the main thread and waits for its result: inline when already
// there; recv_failed when the work cannot reach the loop or is dropped.
template <class T>
Result<T> ask_main(const std::shared_ptr<MainQueue>& queue, std::move_only_function<Result<T>()> fn) {
  if (on_main_thread()) return fn();
  if (!queue) return std::unexpected(recv_failed());
  auto slot = std::make_shared<AnswerSlot<T>>();
  bool posted = queue->post([answer = Answer<T>(slot), fn = std::move(fn)]() mutable { answer.set(fn()); });
  if (!posted) return std::unexpected(recv_failed());
  return slot->wait();
}

}  // namespace tessaryn::fw::detail
