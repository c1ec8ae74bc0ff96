// The headless desktop: an in-process stand-in for the real desktop, for tests.
// A program runs on its own main thread (run_process); windows are records the
// test reads back; the page side of every window (bridge calls, focus, close
// requests, navigations, script results) is driven from here. Every accessor
// is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/backend.h"
#include "framework/window.h"

namespace tessaryn::headless {

using namespace std::chrono_literals;

// Runs `main_fn` as a whole program on a fresh thread that becomes the
// process's main thread, with `argv` as its recorded arguments, and returns its
// exit code: the code of an exit, 101 after a fatal error, 0 when it returns.
int run_process(std::function<void()> main_fn, std::vector<std::string> argv = {"tessaryn"});
// The same, without waiting.
std::future<int> start_process(std::function<void()> main_fn, std::vector<std::string> argv = {"tessaryn"});

// One window as the desktop sees it. Sizes and positions are logical pixels
// (physical values are divided by the primary monitor's scale factor).
struct WindowState {
  std::string label;
  fw::NativeWindowId id = 0;
  std::uintptr_t handle = 0;  // what window_hwnd answers
  std::string url;            // the page's current URL; first the builder's ("about:blank" when its handler refused it)
  fw::WindowSpec spec;        // as built (handlers left out)
  bool visible = false;       // minimized windows count as visible
  bool minimized = false;
  bool focused = false;
  bool destroyed = false;
  bool ignore_cursor = false;
  std::optional<fw::LogicalSize> requested_size;  // the last size asked for
  std::optional<fw::LogicalSize> min_size, max_size;
  fw::LogicalSize size;  // requested size clamped into [min, max]
  std::optional<fw::LogicalPosition> position;
  std::vector<std::string> operations;      // "show", "hide", "focus", "set_size 320x860", ...
  std::vector<std::string> scripts;         // evaluated, in order
  std::vector<std::string> navigations;     // asked for after creation (by the program or the page), in order
  std::vector<std::string> refused_navigations;  // the first page too, when refused
  std::vector<std::string> web_messages;    // posted to the page, in order
  std::vector<std::string> page_input;      // both, as the page got them: "script:...", "message:..."
  int revivals = 0;                         // shown again after its web process ended
};

struct MessageBoxRecord {
  std::string text;
  std::string caption;
  unsigned flags = 0;
};

struct SpawnedProcess {
  std::string exe;
  std::vector<std::string> args;
};

// The answer a page got for one bridge call. `answered` is false when the call
// was never settled (the process ended) or the window does not exist.
struct InvokeResult {
  bool answered = false;
  bool ok = false;
  std::string json;  // the value, or the error as a JSON string
};

// Answers eval_with_callback: script text in, JSON text of its value out.
using PageModel = std::function<std::string(const std::string& script)>;

class Desktop {
 public:
  // Windows. A label may be used again after a window is destroyed: these give
  // the newest record with that label.
  std::optional<WindowState> wait_for_window(std::string_view label, std::chrono::milliseconds timeout = 15s);
  std::optional<WindowState> window_state(std::string_view label) const;
  std::vector<WindowState> windows() const;  // every record, in creation order
  // Waits until `pred` holds (checked after every change the desktop sees, and
  // every 10 ms); false on timeout.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) const;

  // The page side. Each runs on the main thread, in the order called.
  // A page of `label` calls the bridge; `origin_url` empty: the page's own URL.
  std::future<InvokeResult> invoke(std::string label, std::string key, std::string args_json,
                                   std::string origin_url = {}, bool raw_payload = false);
  // The page's bridge posts `text` as it is, from the document committed at
  // `committed_url` (the window's URL when empty), from a subframe when
  // `main_frame` is false; the answer is what its post's promise settles with.
  std::future<InvokeResult> post_page_message(std::string label, std::string text, std::string committed_url = {},
                                              bool main_frame = true);
  // The web process the windows `labels` share ends, as one process does
  // under them all (each window is told in turn, in one round); `why` as "crashed".
  void end_web_process(std::vector<std::string> labels, std::string why = "crashed");
  void fire_focus(std::string label, bool focused);  // the user focuses (or leaves) the window
  void finish_load(std::string label);               // the page's document finishes loading
  void request_close(std::string label);             // the user closes the window
  std::future<bool> navigate_page(std::string label, std::string url);  // the page navigates itself
  // The page asks for a new window (window.open, a link with a target); the
  // answer is the window's new-window handler's.
  std::future<fw::NewWindowResponse> request_new_window(std::string label, std::string url);
  // Script results for one window's pages, or for every window when `label` is empty.
  void set_page_model(std::string label, PageModel model);

  // Desktop configuration.
  void set_monitors(std::vector<fw::Monitor> monitors);  // the first is the primary; none: no monitor
  void set_monitor_error(std::optional<std::string> error);
  void fail_next_creation(std::string error = "failed to create the web view");
  // The next process start fails with `error` (and is not recorded).
  void fail_next_spawn(std::string error = "No such file or directory");
  // The event loop stops as if told to exit with `code`: queued work is
  // dropped and later messages fail.
  void stop_loop(int code = 0);
  // Holds the event loop at its start (as a debugger would), before its first
  // round: the program is built and its single-instance listener runs, but
  // setup has not. Release lets the loop go on.
  void hold_loop_start();
  void release_loop_start();
  bool loop_start_held() const;  // the loop is waiting at its start
  bool wake_pending() const;     // work was queued for the main thread and not yet taken

  // Records.
  std::vector<MessageBoxRecord> message_boxes() const;
  std::vector<SpawnedProcess> spawned_processes() const;
  std::vector<std::string> opened_urls() const;
  // Every window operation in the order applied, as "label operation".
  std::vector<std::string> operation_log() const;

  // Runs `fn` on the main thread once everything queued for it before has run
  // (and what that queued in turn), and waits; false when the loop is not
  // there to run it (within `timeout`). Also a barrier: call_on_main([] {}).
  bool call_on_main(std::function<void()> fn, std::chrono::milliseconds timeout = 15s);
};

Desktop& desktop();

}  // namespace tessaryn::headless
