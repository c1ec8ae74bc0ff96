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

// How the framework's page bridge reaches the native side of one engine (see
// page_bridge.h): `post` is a script expression, evaluated at each document's
// start in the bridge's world, that gives a function posting a text to the
// native side and returning a promise of the answer's text, or a false value
// where the document cannot reach it; `world` names the script world the
// bridge runs in (empty: the page's own).
struct PageTransport {
  std::string post;
  std::string world;
};

// A script the backend runs in the main frame at each document's start, in
// the page's world or in the named one.
struct DocumentScript {
  std::string source;
  std::string world;
};

// The scripts that make a page's bridge over `transport`, in the order they
// are injected, before the window's own init_script.
std::vector<DocumentScript> page_bridge_scripts(const PageTransport& transport);

// The native answer to one page message, where the engine replies to a
// message (the promise `post` returns settles with the text). send is called
// at most once, on the main thread; the channel is released there too while
// the loop runs (once it has stopped, wherever its last holder lets go).
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  virtual void send(const std::string& text) = 0;
};

// A text the page's bridge posted. `committed_url` is the URL of the document
// the main frame committed last, as the backend knows it; `main_frame`: the
// engine saw it come from the main frame.
struct PageMessage {
  std::string text;
  std::string committed_url;
  bool main_frame = true;
  std::unique_ptr<ReplyChannel> reply;
};

// What a native window tells the framework (called on the main thread).
struct WindowCallbacks {
  // A top-level navigation of the main frame; false refuses it.
  std::function<bool(std::string_view url)> on_navigation;
  // A page asked for a new window.
  std::function<NewWindowResponse(std::string_view url)> on_new_window;
  // A message of the page's bridge.
  std::function<void(PageMessage message)> on_page_message;
  // The window's web process has ended; `why` completes "the web process …"
  // ("crashed", "exceeded its memory limit"). The framework fails the calls
  // the page was waiting for and decides, once every window has told it, to
  // revive the windows (revive_views) or that the engine is lost.
  std::function<void(std::string why)> on_web_process_gone;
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

  // Windows. The backend injects page_bridge_scripts over its transport
  // into the main frame first, then spec.init_script. A failed creation
  // returns an error.
  virtual Result<NativeWindowId> create_window(const WindowSpec& spec, WindowCallbacks callbacks) = 0;
  virtual Result<void> apply(NativeWindowId id, const WindowOp& operation) = 0;
  virtual bool is_visible(NativeWindowId id) = 0;
  virtual std::uintptr_t native_handle(NativeWindowId id) = 0;
  // Runs `script` in the main frame's page world; `callback` (may be empty)
  // gets its value as JSON text ("null" when it has none).
  virtual void eval(NativeWindowId id, const std::string& script,
                    std::function<void(std::string json)> callback) = 0;
  virtual void navigate(NativeWindowId id, const std::string& url) = 0;
  // The windows whose web process ended (in the order they were made) show
  // their pages again, as the engine revives a view.
  virtual void revive_views(const std::vector<NativeWindowId>& gone) = 0;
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
