// The one interface between the framework and a desktop backend. Every method
// but wake() and primary_monitor() is called on the main thread only; the
// backend asserts it. The framework owns the main-thread queue; the backend runs
// the loop and drains the queue when woken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error.h"
#include "framework/window.h"

namespace tessaryn::fw {

using NativeWindowId = std::uint64_t;

// What a native window tells the framework (called on the main thread).
struct WindowCallbacks {
  // A top-level navigation of the main frame; false refuses it.
  std::function<bool(std::string_view url)> on_navigation;
  // A page asked for a new window.
  std::function<NewWindowResponse(std::string_view url)> on_new_window;
  // A bridge call from the page's main frame. `origin_url` is the main frame's
  // committed URL as the backend knows it; `reply(ok, json_text)` settles the
  // page's promise (ok=false rejects it with the JSON string's content).
  std::function<void(std::string key, std::string args_json, bool raw_payload, std::string origin_url,
                     std::function<void(bool ok, std::string json)> reply)>
      on_invoke;
  // Focus gained or lost, close requested (return true to let it close), destroyed.
  std::function<void(bool focused)> on_focus;
  // The main frame's document finished loading; `focused`: the window has the focus now.
  std::function<void(bool focused)> on_page_loaded;
  std::function<bool()> on_close_requested;
  std::function<void()> on_destroyed;
};

struct LoopHooks {
  std::function<void()> ready;  // once, when the loop first runs
  std::function<void()> drain;  // run queued main-thread work
  // The web engine cannot keep the pages alive (their process keeps
  // ending); `what` says so. The backend has stopped reviving them.
  std::function<void(std::string what)> engine_lost;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Loop. init may be called again: it answers the first call's result.
  // run_loop returns the exit code given to quit().
  virtual Result<void> init() = 0;
  virtual int run_loop(LoopHooks hooks) = 0;
  virtual void quit(int code) = 0;
  virtual void wake() = 0;  // any thread: call hooks.drain() on the main thread soon

  // Windows. The backend injects its own page-bridge script (which defines
  // window.__TESSARYN_BRIDGE__.invoke over its transport) into the main frame
  // first, then spec.init_script. A failed creation returns an error.
  virtual Result<NativeWindowId> create_window(const WindowSpec& spec, WindowCallbacks callbacks) = 0;
  virtual Result<void> apply(NativeWindowId id, const WindowOp& operation) = 0;
  virtual bool is_visible(NativeWindowId id) = 0;
  virtual std::uintptr_t native_handle(NativeWindowId id) = 0;
  virtual void eval(NativeWindowId id, const std::string& script,
                    std::function<void(std::string json)> callback) = 0;  // callback may be empty
  virtual void navigate(NativeWindowId id, const std::string& url) = 0;
  virtual void post_web_message(NativeWindowId id, const std::string& text) = 0;
  // The web message, then `script` (no answer asked), as one delivery to the
  // page. A backend that delivers both in one evaluation overrides this.
  virtual void post_web_message_then_eval(NativeWindowId id, const std::string& text, const std::string& script) {
    post_web_message(id, text);
    eval(id, script, {});
  }
  // Where web views keep their data (storage, cookies, caches): the per-user
  // data folder. Given before the first window; a backend that keeps no web
  // data ignores it.
  virtual void set_web_data_directory(std::string directory) { (void)directory; }

  // Desktop. primary_monitor may be called from any thread.
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  // The web engine this backend runs, as error texts name it.
  virtual WebEngine web_engine() const = 0;
};

// Each backend library defines this; the program links exactly one.
std::unique_ptr<Backend> make_backend();

// What the framework offers its backends, and all a backend may use of it
// beyond the public calls.

// Runs `body` as the framework runs its own main-thread work: a FatalError or
// a stray exception ends the process with 101 after its message; ProcessExit
// passes. A backend runs each callback of its loop this way.
void main_boundary(const std::function<void()>& body);

// For a desktop in the same process that runs several programs in turn (the
// headless backend): begin_process makes a fresh process state on the calling
// thread, which becomes the main thread; end_process closes its queue and
// drops the work still in it.
void begin_process(std::vector<std::string> args);
void end_process();
// How many framework tasks wait for the main thread.
std::size_t queued_main_work();

}  // namespace tessaryn::fw
