// Web-view windows: the window table, the builder, window operations carried
// to the main thread, queries answered by it, window events, scripts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/image.h"
#include "base/url.h"
#include "framework/app.h"
#include "framework/error.h"
#include "framework/runtime.h"

namespace tessaryn::fw {

struct LogicalSize { double width = 0, height = 0; };
struct PhysicalSize { std::uint32_t width = 0, height = 0; };
struct LogicalPosition { double x = 0, y = 0; };
struct PhysicalPosition { std::int32_t x = 0, y = 0; };
using Size = std::variant<LogicalSize, PhysicalSize>;
using Position = std::variant<LogicalPosition, PhysicalPosition>;

struct Monitor {
  PhysicalSize size;          // the whole monitor rectangle
  PhysicalPosition position;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;  // effective DPI / 96
};

// The effective inner size: `requested` clamped into [min, max]; when the two
// bounds cross, the minimum wins.
LogicalSize clamp_inner_size(LogicalSize requested, const std::optional<LogicalSize>& min,
                             const std::optional<LogicalSize>& max);

enum class NewWindowResponse { Allow, Create, Deny };
using NavigationHandler = std::function<bool(const base::Url& target)>;
using NewWindowHandler = std::function<NewWindowResponse(const base::Url& target)>;

// Everything a builder sets; the backend creates the native window from it.
struct WindowSpec {
  std::string label;
  base::Url url;
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  std::optional<LogicalPosition> position;
  bool center = false;
  std::optional<Image> icon;
  bool resizable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  // An overlay: it floats above a fullscreen game, even a focused one, and
  // takes the focus only when asked (focus, or a click into it). The backend
  // reads this; it never infers it from the other flags.
  bool floats_over_fullscreen = false;
  bool visible = true;
  bool skip_taskbar = false;
  bool focused = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool drag_drop = true;            // the web view's native drag-and-drop handler
  bool background_throttling = true;
  std::optional<std::string> browser_args;  // replaces the web view's default arguments
  std::string init_script;                  // main frame only, after the bridge script
  NavigationHandler on_navigation;          // none: every navigation proceeds
  NewWindowHandler on_new_window;           // none: every new window is denied
};

class WebviewWindowBuilder {
 public:
  WebviewWindowBuilder(AppHandle app, std::string label, base::Url url);

  WebviewWindowBuilder& initialization_script(std::string script);
  Result<void> icon(Image image);  // rejects an empty image or a buffer of the wrong size
  WebviewWindowBuilder& title(std::string title);
  WebviewWindowBuilder& inner_size(double width, double height);
  WebviewWindowBuilder& min_inner_size(double width, double height);
  WebviewWindowBuilder& max_inner_size(double width, double height);
  WebviewWindowBuilder& position(double x, double y);
  WebviewWindowBuilder& center(bool on = true);
  WebviewWindowBuilder& resizable(bool on);
  WebviewWindowBuilder& decorations(bool on);
  WebviewWindowBuilder& shadow(bool on);
  WebviewWindowBuilder& transparent(bool on);
  WebviewWindowBuilder& always_on_top(bool on);
  WebviewWindowBuilder& floats_over_fullscreen(bool on);
  WebviewWindowBuilder& visible(bool on);
  WebviewWindowBuilder& skip_taskbar(bool on);
  WebviewWindowBuilder& focused(bool on);
  WebviewWindowBuilder& minimizable(bool on);
  WebviewWindowBuilder& maximizable(bool on);
  WebviewWindowBuilder& closable(bool on);
  WebviewWindowBuilder& drag_drop(bool on);
  WebviewWindowBuilder& background_throttling(bool on);
  WebviewWindowBuilder& browser_args(std::string args);
  WebviewWindowBuilder& on_navigation(NavigationHandler handler);
  WebviewWindowBuilder& on_new_window(NewWindowHandler handler);

  const AppHandle& app() const { return app_; }
  const WindowSpec& spec() const { return spec_; }
  WindowSpec& spec() { return spec_; }

 private:
  AppHandle app_;
  WindowSpec spec_;
};
inline WebviewWindowBuilder new_webview_window_builder(AppHandle app, std::string label, base::Url url) {
  return WebviewWindowBuilder(std::move(app), std::move(label), std::move(url));
}

namespace detail {
struct WindowCore;
}

// A handle to a window; cheap to copy, usable from any thread. Operations on a
// window that has gone fail or do nothing, they never crash.
class WebviewWindow {
 public:
  explicit WebviewWindow(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}
  const std::string& label() const;
  AppHandle app() const;
  detail::WindowCore& core() const { return *core_; }
  const std::shared_ptr<detail::WindowCore>& shared() const { return core_; }
  friend bool operator==(const WebviewWindow& a, const WebviewWindow& b) { return a.core_ == b.core_; }

 private:
  std::shared_ptr<detail::WindowCore> core_;
};
inline WebviewWindow clone_window(const WebviewWindow& w) { return w; }

// A handle that does not keep its window alive, for what the window itself
// holds (its event handlers): lock() gives the window while it exists.
class WeakWebviewWindow {
 public:
  explicit WeakWebviewWindow(const WebviewWindow& window) : core_(window.shared()) {}
  std::optional<WebviewWindow> lock() const {
    if (auto core = core_.lock()) return WebviewWindow(std::move(core));
    return std::nullopt;
  }

 private:
  std::weak_ptr<detail::WindowCore> core_;
};

// Registers the label on the calling thread (when taken: "a window with label
// `L` already exists", of kind ErrorKind::LabelTaken) and queues the native
// creation on the main thread without waiting for it.
Result<WebviewWindow> build_webview_window(WebviewWindowBuilder builder);

std::optional<WebviewWindow> get_webview_window(const AppHandle& app, std::string_view label);
std::map<std::string, WebviewWindow> list_webview_windows(const AppHandle& app);

// Window operations.
namespace op {
struct Show {};
struct Hide {};
struct Unminimize {};
struct Minimize {};
struct Focus {};
struct SetSize { Size size; };
struct SetMinSize { std::optional<Size> size; };
struct SetMaxSize { std::optional<Size> size; };
struct SetPosition { Position position; };
struct SetIgnoreCursorEvents { bool ignore; };
struct Close {};    // a close request: the window's handler may veto it
struct Destroy {};  // gone at once, no close request
}  // namespace op
using WindowOp = std::variant<op::Show, op::Hide, op::Unminimize, op::Minimize, op::Focus, op::SetSize,
                              op::SetMinSize, op::SetMaxSize, op::SetPosition, op::SetIgnoreCursorEvents,
                              op::Close, op::Destroy>;
inline WindowOp show_window() { return op::Show{}; }
inline WindowOp hide_window() { return op::Hide{}; }
inline WindowOp unminimize_window() { return op::Unminimize{}; }
inline WindowOp minimize_window() { return op::Minimize{}; }
inline WindowOp focus_window() { return op::Focus{}; }
inline WindowOp set_window_size(Size s) { return op::SetSize{s}; }
inline WindowOp set_window_min_size(std::optional<Size> s) { return op::SetMinSize{s}; }
inline WindowOp set_window_max_size(std::optional<Size> s) { return op::SetMaxSize{s}; }
inline WindowOp set_window_position(Position p) { return op::SetPosition{p}; }
inline WindowOp set_ignore_cursor_events(bool ignore) { return op::SetIgnoreCursorEvents{ignore}; }
inline WindowOp close_window() { return op::Close{}; }
inline WindowOp destroy_window() { return op::Destroy{}; }

// Applied at once on the main thread, queued in order from elsewhere; an error
// only when the operation cannot be delivered.
Result<void> send_window_message(const WebviewWindow& window, WindowOp operation);
// Always queued, even on the main thread.
Result<void> post_event_loop_message(const WebviewWindow& window, WindowOp operation);

// Queries answered by the main thread; the caller waits (inline on the main
// thread). They always end: answered, or "failed to receive message from webview".
Result<bool> is_window_visible(const WebviewWindow& window);
Result<std::uintptr_t> window_hwnd(const WebviewWindow& window);

// Window events, delivered on the main thread.
// PageLoaded: the main frame's document finished loading (each load, reloads
// and navigations included).
enum class WindowEventKind { Focused, CloseRequested, Destroyed, Moved, Resized, PageLoaded };
struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;              // for Focused; for PageLoaded, whether the window has the focus now
  bool* close_prevented = nullptr;   // for CloseRequested
  void prevent_close() const { if (close_prevented) *close_prevented = true; }
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;
// Sees the events delivered after this returns: attached at once on the main
// thread, through the event loop (behind what the caller sent before) elsewhere.
Result<void> on_window_event(const WebviewWindow& window, WindowEventHandler handler);

// What is sent into the window's page. Scripts and web messages, like window
// operations, go at once on the main thread and are queued in order from
// elsewhere, so that what one thread sends to a page reaches it in the order
// sent. A navigation is always queued: it may be asked for from inside a
// navigation handler, and its new page arrives later in any case.
Result<void> eval_script(const WebviewWindow& window, std::string script);
// `callback` gets the JSON text of the script's value on the main thread.
Result<void> eval_with_callback(const WebviewWindow& window, std::string script,
                                std::function<void(std::string json)> callback);
Result<void> navigate_webview(const WebviewWindow& window, base::Url url);
// Posts a web message whose data is exactly `text` to the page's
// window.chrome.webview "message" listeners.
Result<void> post_web_message(const WebviewWindow& window, std::string text);
// Posts the web message `text`, then evaluates `script` in the same page, in
// one delivery: every "message" listener has run before the script starts,
// and nothing else sent to the page comes between the two.
Result<void> post_web_message_then_eval(const WebviewWindow& window, std::string text, std::string script);

// Runs `task` on the main thread: at once when already there, queued otherwise.
Result<void> run_on_main_thread(const AppHandle& app, Task task);

// The primary monitor, readable from any thread.
Result<std::optional<Monitor>> primary_monitor(const AppHandle& app);

}  // namespace tessaryn::fw
