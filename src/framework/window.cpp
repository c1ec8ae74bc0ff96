/*
 * Builds webview windows, keeps them in the application's label map and carries operations on them
 * to the backend on the main thread. A window is registered as Pending, becomes Live once the
 * backend has created it, and ends as Failed or Gone, which frees its label. The map is guarded by
 * the application's mutex, while handlers and state changes belong to the main thread. Public
 * calls go through three helpers: run_live acts at once on the main thread and posts from
 * elsewhere, post_live queues from any thread, and query brings a value back. Backend events
 * return through the callbacks made in callbacks_for.
 */
#include "framework/window.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "framework/core.h"
#include "framework/page_bridge.h"

namespace tessaryn::fw {
namespace detail {
namespace {

// The entry is erased only while it still holds this very core. Once a label is freed, a new
// window may take it, and a late call for the old window must not remove the new one.
void unregister_window(AppCore& app, const std::shared_ptr<WindowCore>& core) {
  std::lock_guard lock(app.mu);
  auto it = app.windows.find(core->label);
  if (it != app.windows.end() && it->second == core) app.windows.erase(it);
}

// Hands `event` to every handler attached so far (main thread).
void deliver(WindowCore& core, const WindowEvent& event) {
  TESSARYN_ON_MAIN_THREAD();
  // The copy shares ownership of the handlers, so one that is running stays alive even if the
  // window's own list is cleared meanwhile. A handler attached during delivery first hears the
  // next event.
  auto handlers = core.handlers;  // a handler may attach another one
  for (const auto& h : handlers) main_boundary([&] { (*h)(event); });
}

WindowCallbacks callbacks_for(const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& core) {
  // The callbacks hold weak pointers, so a backend that keeps them does not keep the application
  // or the window alive. Each callback therefore has to settle what happens when the window is
  // gone: navigation is refused, a new window denied, a page message rejected and a close allowed.
  std::weak_ptr<AppCore> weak_app = app;
  std::weak_ptr<WindowCore> weak = core;
  WindowCallbacks cb;
  cb.on_navigation = [weak](std::string_view url) {
    TESSARYN_ON_MAIN_THREAD();
    auto c = weak.lock();
    if (!c) return false;
    auto target = base::Url::parse(url);
    if (!target) return false;  // a target we cannot read is refused
    if (!c->on_navigation) return true;
    // Starts as a refusal, so the navigation is allowed only if the handler returned and said so.
    bool allowed = false;
    main_boundary([&] { allowed = c->on_navigation(*target); });
    return allowed;
  };
  cb.on_new_window = [weak](std::string_view url) {
    TESSARYN_ON_MAIN_THREAD();
    auto c = weak.lock();
    auto target = base::Url::parse(url);
    // The default is the reverse of navigation's: without a handler, no new window opens.
    if (!c || !target || !c->on_new_window) return NewWindowResponse::Deny;
    auto answer = NewWindowResponse::Deny;
    main_boundary([&] { answer = c->on_new_window(*target); });
    return answer;
  };
  cb.on_page_message = [weak_app, weak](PageMessage message) {
    // The reply channel is taken out of the message first, so that from here on each path either
    // settles the reply or drops it, and a dropped reply rejects the page's promise.
    auto reply = std::make_shared<PageReply>(std::move(message.reply));
    auto a = weak_app.lock();
    auto c = weak.lock();
    if (!a || !c) {
      PageReply::settle(reply, false, nlohmann::json("the window is gone").dump());
      return;
    }
    main_boundary([&] { receive_page_message(a, c, std::move(message), reply); });
  };
  cb.on_web_process_gone = [weak_app, weak](std::string why) {
    auto a = weak_app.lock();
    auto c = weak.lock();
    if (a && c) web_process_gone(a, *c, std::move(why));
  };
  cb.on_focus = [weak](bool focused) {
    if (auto c = weak.lock()) deliver(*c, WindowEvent{WindowEventKind::Focused, focused, nullptr});
  };
  cb.on_page_loaded = [weak](bool focused) {
    if (auto c = weak.lock()) deliver(*c, WindowEvent{WindowEventKind::PageLoaded, focused, nullptr});
  };
  cb.on_close_requested = [weak] {
    auto c = weak.lock();
    if (!c) return true;
    // Handlers veto the close by writing through the event's pointer. It points at this local, so
    // it is valid only during the delivery; a handler that keeps it for later would write to a
    // dead variable.
    bool prevented = false;
    deliver(*c, WindowEvent{WindowEventKind::CloseRequested, false, &prevented});
    return !prevented;
  };
  cb.on_destroyed = [weak_app, weak] {
    TESSARYN_ON_MAIN_THREAD();
    auto c = weak.lock();
    if (!c || c->state == WindowState::Gone) return;
    // The order matters. Marking the window Gone first makes a repeated call return early and
    // stops new handlers from attaching. The label is freed before Destroyed is delivered, so a
    // handler may already build a new window under it. The handlers are cleared last, because they
    // still have to hear Destroyed; clearing them releases whatever they captured, which may
    // include a handle to this same window.
    c->state = WindowState::Gone;
    // A call its page still waits on is answered now; a handler that answers
    // it later answers nothing.
    (void)fail_page_calls(*c, kDroppedCallText);
    if (auto a = weak_app.lock()) unregister_window(*a, c);
    deliver(*c, WindowEvent{WindowEventKind::Destroyed, false, nullptr});
    c->handlers.clear();
  };
  return cb;
}

// Main thread: the native window, or the label freed again.
Result<void> create_native(const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& core,
                           const WindowSpec& spec) {
  TESSARYN_ON_MAIN_THREAD();
  auto id = app->backend->create_window(spec, callbacks_for(app, core));
  if (!id) {
    // The state is set before the label is freed, so work still queued for this core finds it
    // neither Pending nor Live and leaves it alone.
    core->state = WindowState::Failed;
    unregister_window(*app, core);
    return std::unexpected(id.error());
  }
  core->id = *id;
  // A callback may have run inside create_window; if it already marked the window Gone, that must
  // not be overwritten with Live.
  if (core->state == WindowState::Pending) core->state = WindowState::Live;
  return {};
}

// Main thread: a window whose creation is still queued is created now, so
// the main thread's own messages and queries act on it at once. Messages the
// builder sent after the build are queued behind the creation anyway.
void ensure_created(const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& core) {
  TESSARYN_ON_MAIN_THREAD();
  if (core->state != WindowState::Pending || !core->queued_spec) return;
  // The spec is taken out before the backend is called. The state stays Pending during the
  // creation, so a nested call for the same window is stopped only by the empty queued_spec;
  // otherwise it would create a second native window.
  WindowSpec spec = std::move(*core->queued_spec);
  core->queued_spec.reset();
  (void)create_native(app, core, spec);
}

// The queued creation. Dropped unrun (the loop has gone), it frees its label.
struct PendingCreation {
  std::shared_ptr<AppCore> app;
  std::shared_ptr<WindowCore> core;
  bool ran = false;

  PendingCreation(std::shared_ptr<AppCore> a, std::shared_ptr<WindowCore> c) : app(std::move(a)), core(std::move(c)) {}
  // The duty to free the label moves along with the pointers. The source counts as run, so
  // destroying it does not unregister a window whose creation is still queued elsewhere.
  PendingCreation(PendingCreation&& o) noexcept : app(std::move(o.app)), core(std::move(o.core)), ran(o.ran) {
    o.ran = true;
  }
  PendingCreation& operator=(PendingCreation&&) = delete;
  ~PendingCreation() {
    if (!ran && app && core) unregister_window(*app, core);
  }
  void operator()() {
    // Set before the creation, because from here create_native frees the label itself on failure.
    // If a main-thread call has already created the window, ensure_created finds nothing left to
    // do.
    ran = true;
    ensure_created(app, core);
  }
};

std::shared_ptr<AppCore> app_of(const WebviewWindow& window) { return window.core().app.lock(); }

// Posts `body(backend, native id)` for a live window.
Result<void> post_live(const WebviewWindow& window, std::move_only_function<void(Backend&, NativeWindowId)> body) {
  auto app = app_of(window);
  if (!app) return std::unexpected(send_failed());
  // Success means only that the work was queued. The state is checked when the work runs, so a
  // window closed in between is skipped without an error. The lambda shares ownership of the
  // backend and the core, which keeps both alive until then.
  bool posted = app->queue->post([backend = app->backend, core = window.shared(), body = std::move(body)]() mutable {
    TESSARYN_ON_MAIN_THREAD();
    if (core->state == WindowState::Live) body(*backend, core->id);
  });
  if (!posted) return std::unexpected(send_failed());
  return {};
}

// Runs `body(backend, native id)` for a live window: at once on the main
// thread (a window whose creation is still queued is created first), posted
// from elsewhere.
Result<void> run_live(const WebviewWindow& window, std::move_only_function<void(Backend&, NativeWindowId)> body) {
  if (!on_main_thread()) return post_live(window, std::move(body));
  auto app = app_of(window);
  if (!app) return std::unexpected(send_failed());
  ensure_created(app, window.shared());
  // A window that is not Live, for instance because its creation just failed, is skipped and the
  // call still succeeds.
  if (window.core().state == WindowState::Live) body(*app->backend, window.core().id);
  return {};
}

template <class T>
Result<T> query(const WebviewWindow& window, std::move_only_function<Result<T>(Backend&, NativeWindowId)> fn) {
  auto app = app_of(window);
  if (!app) return std::unexpected(recv_failed());
  return ask_main<T>(app->queue, [app, core = window.shared(), fn = std::move(fn)]() mutable {
    ensure_created(app, core);
    // Unlike run_live, a window that is not Live is an error here, since there is no value to give
    // back.
    if (core->state != WindowState::Live) return Result<T>(std::unexpected(recv_failed()));
    return fn(*app->backend, core->id);
  });
}

}  // namespace
}  // namespace detail

// The maximum is applied first and the minimum second, so the minimum wins where they conflict: a
// width of 500 with a maximum of 300 and a minimum of 400 becomes 300, then 400. Width and height
// are limited separately.
LogicalSize clamp_inner_size(LogicalSize requested, const std::optional<LogicalSize>& min,
                             const std::optional<LogicalSize>& max) {
  if (max) {
    requested.width = std::min(requested.width, max->width);
    requested.height = std::min(requested.height, max->height);
  }
  if (min) {
    requested.width = std::max(requested.width, min->width);
    requested.height = std::max(requested.height, min->height);
  }
  return requested;
}

WebviewWindowBuilder::WebviewWindowBuilder(AppHandle app, std::string label, base::Url url) : app_(std::move(app)) {
  spec_.label = std::move(label);
  spec_.url = std::move(url);
}

WebviewWindowBuilder& WebviewWindowBuilder::initialization_script(std::string script) {
  spec_.init_script = std::move(script);
  return *this;
}
Result<void> WebviewWindowBuilder::icon(Image image) {
  // Checked first, because an empty image with an empty buffer would pass the size check below: 0
  // x 0 x 4 is 0 bytes.
  if (image.width == 0 || image.height == 0) return fail("invalid icon: the image is empty");
  // Four bytes a pixel, so 16 x 16 needs exactly 1024. Starting from size_t keeps the whole
  // product in that type. A refused image leaves an icon set earlier in place.
  if (image.rgba.size() != std::size_t{image.width} * image.height * 4)
    return fail("invalid icon: the RGBA buffer does not match " + std::to_string(image.width) + "x" +
                std::to_string(image.height));
  spec_.icon = std::move(image);
  return {};
}
WebviewWindowBuilder& WebviewWindowBuilder::title(std::string title) {
  spec_.title = std::move(title);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::inner_size(double width, double height) {
  spec_.inner_size = LogicalSize{width, height};
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::min_inner_size(double width, double height) {
  spec_.min_inner_size = LogicalSize{width, height};
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::max_inner_size(double width, double height) {
  spec_.max_inner_size = LogicalSize{width, height};
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::position(double x, double y) {
  spec_.position = LogicalPosition{x, y};
  return *this;
}
// The setter and the spec field share one name, so a new flag needs a bool of that name in
// WindowSpec and a declaration in the builder.
#define TESSARYN_FLAG_SETTER(name)                                 \
  WebviewWindowBuilder& WebviewWindowBuilder::name(bool on) {      \
    spec_.name = on;                                               \
    return *this;                                                  \
  }
TESSARYN_FLAG_SETTER(center)
TESSARYN_FLAG_SETTER(resizable)
TESSARYN_FLAG_SETTER(decorations)
TESSARYN_FLAG_SETTER(shadow)
TESSARYN_FLAG_SETTER(transparent)
TESSARYN_FLAG_SETTER(always_on_top)
TESSARYN_FLAG_SETTER(floats_over_fullscreen)
TESSARYN_FLAG_SETTER(visible)
TESSARYN_FLAG_SETTER(skip_taskbar)
TESSARYN_FLAG_SETTER(focused)
TESSARYN_FLAG_SETTER(minimizable)
TESSARYN_FLAG_SETTER(maximizable)
TESSARYN_FLAG_SETTER(closable)
TESSARYN_FLAG_SETTER(drag_drop)
TESSARYN_FLAG_SETTER(background_throttling)
#undef TESSARYN_FLAG_SETTER
WebviewWindowBuilder& WebviewWindowBuilder::browser_args(std::string args) {
  spec_.browser_args = std::move(args);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_navigation(NavigationHandler handler) {
  spec_.on_navigation = std::move(handler);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_new_window(NewWindowHandler handler) {
  spec_.on_new_window = std::move(handler);
  return *this;
}

const std::string& WebviewWindow::label() const { return core_->label; }
// The core refers to the application weakly, so the handle is empty once the application is gone.
AppHandle WebviewWindow::app() const { return AppHandle(core_->app.lock()); }

Result<WebviewWindow> build_webview_window(WebviewWindowBuilder builder) {
  auto app = builder.app().shared();
  if (!app) return fail("the application is not built");
  WindowSpec spec = std::move(builder.spec());
  auto core = std::make_shared<detail::WindowCore>();
  core->app = app;
  core->label = spec.label;
  // The handlers are copied, not moved, because the spec still travels on to the backend; the
  // callbacks made here read the core's copies.
  core->on_navigation = spec.on_navigation;
  core->on_new_window = spec.on_new_window;
  // On the main thread the window exists when this returns, so what the caller
  // sends next acts on it at once; elsewhere the creation is queued.
  bool here = detail::on_main_thread();
  // This must come before the core enters the map. From then on the main thread can find the
  // window by its label and create it from queued_spec.
  if (!here) core->queued_spec = std::move(spec);
  {
    // Lookup and insertion share one lock, so of two threads building the same label only one
    // succeeds. The lock is released before the creation, which takes it again to free the label
    // on failure.
    std::lock_guard lock(app->mu);
    if (app->windows.contains(core->label)) {
      return std::unexpected(
          Error::make("a window with label `" + core->label + "` already exists", {}, ErrorKind::LabelTaken));
    }
    app->windows.emplace(core->label, core);
  }
  if (here) {
    if (auto ok = detail::create_native(app, core, spec); !ok) return std::unexpected(ok.error());
    return WebviewWindow(core);
  }
  // If the queue refuses the creation, the dropped PendingCreation frees the label. Otherwise the
  // caller gets a window that is still Pending, and a creation that fails later is not reported
  // here.
  if (!app->queue->post(detail::PendingCreation(app, core))) return std::unexpected(send_failed());
  return WebviewWindow(core);
}

// A window is found from its registration on, so the one returned may still be Pending.
std::optional<WebviewWindow> get_webview_window(const AppHandle& app, std::string_view label) {
  auto& core = app.core();
  std::lock_guard lock(core.mu);
  auto it = core.windows.find(label);
  if (it == core.windows.end()) return std::nullopt;
  return WebviewWindow(it->second);
}

std::map<std::string, WebviewWindow> list_webview_windows(const AppHandle& app) {
  auto& core = app.core();
  std::lock_guard lock(core.mu);
  // A snapshot: the handles share ownership of their cores, so a window closed afterwards stays in
  // the result but no longer in the application's map.
  std::map<std::string, WebviewWindow> out;
  for (const auto& [label, window] : core.windows) out.emplace(label, WebviewWindow(window));
  return out;
}

Result<void> send_window_message(const WebviewWindow& window, WindowOp operation) {
  return detail::run_live(window, [operation = std::move(operation)](Backend& backend, NativeWindowId id) {
    (void)backend.apply(id, operation);
  });
}

Result<void> post_event_loop_message(const WebviewWindow& window, WindowOp operation) {
  // Queued even from the main thread, and a Pending window is not created early for it, unlike in
  // send_window_message.
  return detail::post_live(window, [operation](Backend& backend, NativeWindowId id) {
    (void)backend.apply(id, operation);
  });
}

Result<bool> is_window_visible(const WebviewWindow& window) {
  return detail::query<bool>(window, [](Backend& backend, NativeWindowId id) -> Result<bool> {
    return backend.is_visible(id);
  });
}

Result<std::uintptr_t> window_hwnd(const WebviewWindow& window) {
  return detail::query<std::uintptr_t>(window, [](Backend& backend, NativeWindowId id) -> Result<std::uintptr_t> {
    // A handle of 0 stands for no native handle and becomes an error, so a successful result is
    // never 0.
    std::uintptr_t handle = backend.native_handle(id);
    if (handle == 0) return fail(std::string(kNoHandleText));
    return handle;
  });
}

Result<void> on_window_event(const WebviewWindow& window, WindowEventHandler handler) {
  auto app = detail::app_of(window);
  if (!app) return std::unexpected(send_failed());
  auto attach = [core = window.shared(), h = std::make_shared<WindowEventHandler>(std::move(handler))] {
    TESSARYN_ON_MAIN_THREAD();
    // Pending counts too, so a handler can be attached while the creation is still queued. For a
    // Failed or Gone window the handler is dropped, though the call succeeds.
    if (core->state == detail::WindowState::Pending || core->state == detail::WindowState::Live)
      core->handlers.push_back(h);
  };
  if (detail::on_main_thread()) {
    attach();
    return {};
  }
  if (!app->queue->post(std::move(attach))) return std::unexpected(send_failed());
  return {};
}

Result<void> eval_script(const WebviewWindow& window, std::string script) {
  return detail::run_live(window, [script = std::move(script)](Backend& backend, NativeWindowId id) {
    backend.eval(id, script, {});
  });
}

Result<void> eval_with_callback(const WebviewWindow& window, std::string script,
                                std::function<void(std::string json)> callback) {
  return detail::run_live(window, [script = std::move(script), callback = std::move(callback)](
                                      Backend& backend, NativeWindowId id) {
    // The callback runs only if the script was handed to the backend: for a window that is not
    // Live it is never called, even though the call returned success.
    backend.eval(id, script, [callback](std::string json) {
      if (callback) detail::main_boundary([&] { callback(std::move(json)); });
    });
  });
}

Result<void> navigate_webview(const WebviewWindow& window, base::Url url) {
  return detail::post_live(window, [url = std::move(url)](Backend& backend, NativeWindowId id) {
    backend.navigate(id, url.href());
  });
}

// A web message goes into the page as a script of the bridge's, so that it
// keeps its place among the scripts sent to the same page on every engine.
Result<void> post_web_message(const WebviewWindow& window, std::string text) {
  // The script is built on the calling thread, before any posting, so only the finished text
  // travels to the main thread.
  return detail::run_live(window, [script = web_message_script(text)](Backend& backend, NativeWindowId id) {
    backend.eval(id, script, {});
  });
}

Result<void> post_web_message_then_eval(const WebviewWindow& window, std::string text, std::string script) {
  // Both parts go in one eval, so no other script can run between the message and the script that
  // follows it.
  return detail::run_live(window, [both = web_message_then_script(text, script)](Backend& backend, NativeWindowId id) {
    backend.eval(id, both, {});
  });
}

Result<void> run_on_main_thread(const AppHandle& app, Task task) {
  // On the main thread the task runs before this returns and the handle is not looked at, so even
  // an empty one works. Elsewhere an empty handle is refused before its core is touched.
  if (detail::on_main_thread()) {
    task();
    return {};
  }
  if (!app || !app.core().queue->post(std::move(task))) return std::unexpected(send_failed());
  return {};
}

Result<std::optional<Monitor>> primary_monitor(const AppHandle& app) { return app.core().backend->primary_monitor(); }

}  // namespace tessaryn::fw
