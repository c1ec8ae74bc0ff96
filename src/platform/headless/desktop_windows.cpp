// The fake desktop's windows: records made from the framework's specs, the
// operations applied to them (each logged), focus moving between them, their
// pages' navigations and scripts, and the test's view of them.
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "framework/page_bridge.h"
#include "platform/headless/desktop_state.h"

namespace tessaryn::headless {
namespace {

// Changes made by the program reach it from the loop, after the call that
// made them, as they would from a real desktop. Call with the lock held.
void tell_focus_later_locked(Impl& d, FocusChanges changes) {
  if (changes.empty()) return;
  d.injected.push_back([changes = std::move(changes)] { tell_focus(changes); });
}

// Main thread: the window's first page, asked of its navigation handler. A
// refused one leaves the window blank.
void first_load(NativeWindowId id, const std::string& url) {
  auto& d = impl();
  std::function<bool(std::string_view)> filter;
  {
    std::lock_guard lock(d.mu);
    auto* r = d.live(id);
    if (!r) return;
    filter = r->callbacks.on_navigation;
  }
  const bool allowed = filter ? filter(url) : true;
  {
    std::lock_guard lock(d.mu);
    if (auto* r = d.live(id); r && !allowed) {
      r->state.refused_navigations.push_back(url);
      if (r->state.url == url) r->state.url = "about:blank";
    }
  }
  d.notify();
}

std::string size_text(const fw::LogicalSize& s) { return fmt::format("{}x{}", s.width, s.height); }

}  // namespace

FocusChanges move_focus_locked(Impl& d, std::optional<NativeWindowId> target) {
  FocusChanges changes;
  for (auto& [id, r] : d.windows) {
    bool now = target && *target == id && !r.state.destroyed;
    if (r.state.focused == now) continue;
    r.state.focused = now;
    changes.emplace_back(id, now);
  }
  // Losses first, as a desktop reports them.
  std::stable_partition(changes.begin(), changes.end(), [](const auto& c) { return !c.second; });
  return changes;
}

// Main thread, lock released: the framework hears of focus changes.
void tell_focus(const FocusChanges& changes) {
  auto& d = impl();
  for (const auto& [id, focused] : changes) {
    std::function<void(bool)> cb;
    {
      std::lock_guard lock(d.mu);
      if (auto* rec = d.live(id)) cb = rec->callbacks.on_focus;
    }
    if (cb) cb(focused);
  }
}

// Main thread: the window goes, and the framework hears of it.
void destroy(NativeWindowId id) {
  auto& d = impl();
  std::function<void()> on_destroyed;
  std::uintptr_t handle = 0;
  {
    std::lock_guard lock(d.mu);
    auto* r = d.live(id);
    if (!r) return;
    handle = r->state.handle;
    if (r->state.focused) tell_focus_later_locked(d, move_focus_locked(d, std::nullopt));
    r->state.destroyed = true;
    r->state.visible = false;
    r->state.operations.push_back("destroyed");
    on_destroyed = std::move(r->callbacks.on_destroyed);
    r->callbacks = {};
  }
  native::destroy_window(handle);
  d.notify();
  if (on_destroyed) on_destroyed();
}

// Main thread: a navigation of the window's main frame, program- or page-initiated.
bool navigate(NativeWindowId id, const std::string& url) {
  auto& d = impl();
  std::function<bool(std::string_view)> filter;
  {
    std::lock_guard lock(d.mu);
    auto* r = d.live(id);
    if (!r) return false;
    r->state.navigations.push_back(url);
    filter = r->callbacks.on_navigation;
  }
  bool allowed = filter ? filter(url) : true;
  {
    std::lock_guard lock(d.mu);
    if (auto* r = d.live(id)) {
      if (allowed)
        r->state.url = url;
      else
        r->state.refused_navigations.push_back(url);
    }
  }
  d.notify();
  return allowed;
}

fw::Result<NativeWindowId> HeadlessBackend::create_window(const fw::WindowSpec& spec, fw::WindowCallbacks callbacks) {
  fw::assert_main_thread();
  auto& d = impl();
  NativeWindowId id = 0;
  FocusChanges changes;
  {
    std::lock_guard lock(d.mu);
    if (d.fail_next) {
      std::string error = std::move(*d.fail_next);
      d.fail_next.reset();
      return fw::fail(std::move(error));
    }
    id = d.next_id++;
  }
  // The system's window is made without the lock: making it runs window procedures.
  const std::uintptr_t handle = native::create_window(spec.title, 0x10000 + id * 0x10);
  if (spec.visible) native::show_window(handle, true);
  {
    std::lock_guard lock(d.mu);
    Record r;
    WindowState& w = r.state;
    w.label = spec.label;
    w.id = id;
    w.handle = handle;
    w.url = spec.url.href();
    w.spec = spec;
    w.spec.on_navigation = nullptr;
    w.spec.on_new_window = nullptr;
    w.visible = spec.visible;
    w.requested_size = spec.inner_size;
    w.min_size = spec.min_inner_size;
    w.max_size = spec.max_inner_size;
    Impl::clamp(w);
    w.position = spec.position;
    r.callbacks = std::move(callbacks);
    d.windows.emplace(id, std::move(r));
    if (spec.visible && spec.focused) changes = move_focus_locked(d, id);
    d.woken = true;
    // The first page loads as a page-side event after creation, through
    // the window's navigation handler, as on the desktop.
    d.injected.push_back([id, url = spec.url.href()] { first_load(id, url); });
  }
  d.notify();
  // A window made with the focus takes it while it is created, before any
  // handler can be attached to it.
  tell_focus(changes);
  return id;
}

fw::Result<void> HeadlessBackend::apply(NativeWindowId id, const fw::WindowOp& operation) {
  fw::assert_main_thread();
  auto& d = impl();
  bool close = false, gone = false;
  std::function<void()> on_native;  // run without the lock: it may run window procedures
  {
    std::lock_guard lock(d.mu);
    auto* r = d.live(id);
    if (!r) return fw::fail("the window is gone");
    WindowState& w = r->state;
    const std::uintptr_t handle = w.handle;
    std::visit(
        [&](const auto& op) {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, fw::op::Show>) {
            w.visible = true;  // never activates
            on_native = [handle] { native::show_window(handle, true); };
            w.operations.push_back("show");
          } else if constexpr (std::is_same_v<T, fw::op::Hide>) {
            w.visible = false;
            if (w.focused) tell_focus_later_locked(d, move_focus_locked(d, std::nullopt));
            on_native = [handle] { native::show_window(handle, false); };
            w.operations.push_back("hide");
          } else if constexpr (std::is_same_v<T, fw::op::Unminimize>) {
            w.minimized = false;  // never activates
            w.operations.push_back("unminimize");
          } else if constexpr (std::is_same_v<T, fw::op::Minimize>) {
            w.minimized = true;
            if (w.focused) tell_focus_later_locked(d, move_focus_locked(d, std::nullopt));
            w.operations.push_back("minimize");
          } else if constexpr (std::is_same_v<T, fw::op::Focus>) {
            tell_focus_later_locked(d, move_focus_locked(d, id));
            w.operations.push_back("focus");
          } else if constexpr (std::is_same_v<T, fw::op::SetSize>) {
            w.requested_size = d.logical(op.size);
            Impl::clamp(w);
            w.operations.push_back("set_size " + size_text(*w.requested_size));
          } else if constexpr (std::is_same_v<T, fw::op::SetMinSize>) {
            w.min_size = op.size ? std::optional(d.logical(*op.size)) : std::nullopt;
            Impl::clamp(w);
            w.operations.push_back("set_min_size " + (w.min_size ? size_text(*w.min_size) : "none"));
          } else if constexpr (std::is_same_v<T, fw::op::SetMaxSize>) {
            w.max_size = op.size ? std::optional(d.logical(*op.size)) : std::nullopt;
            Impl::clamp(w);
            w.operations.push_back("set_max_size " + (w.max_size ? size_text(*w.max_size) : "none"));
          } else if constexpr (std::is_same_v<T, fw::op::SetPosition>) {
            w.position = d.logical(op.position);
            w.operations.push_back(fmt::format("set_position {},{}", w.position->x, w.position->y));
          } else if constexpr (std::is_same_v<T, fw::op::SetIgnoreCursorEvents>) {
            w.ignore_cursor = op.ignore;
            on_native = [handle, on = op.ignore] { native::set_click_through(handle, on); };
            w.operations.push_back(op.ignore ? "ignore_cursor on" : "ignore_cursor off");
          } else if constexpr (std::is_same_v<T, fw::op::Close>) {
            w.operations.push_back("close");
            close = true;
          } else if constexpr (std::is_same_v<T, fw::op::Destroy>) {
            w.operations.push_back("destroy");
            gone = true;
          }
        },
        operation);
    d.operation_log.push_back(w.label + " " + w.operations.back());
  }
  if (on_native) on_native();
  d.notify();
  if (close) {
    std::function<bool()> ask;
    {
      std::lock_guard lock(d.mu);
      if (auto* r = d.live(id)) ask = r->callbacks.on_close_requested;
    }
    gone = !ask || ask();
  }
  if (gone) destroy(id);
  return {};
}

bool HeadlessBackend::is_visible(NativeWindowId id) {
  fw::assert_main_thread();
  auto& d = impl();
  std::lock_guard lock(d.mu);
  auto* r = d.live(id);
  return r && r->state.visible;
}

std::uintptr_t HeadlessBackend::native_handle(NativeWindowId id) {
  fw::assert_main_thread();
  auto& d = impl();
  std::lock_guard lock(d.mu);
  auto* r = d.live(id);
  return r ? r->state.handle : 0;
}

void HeadlessBackend::eval(NativeWindowId id, const std::string& script, std::function<void(std::string)> callback) {
  fw::assert_main_thread();
  auto& d = impl();
  PageModel model;
  {
    std::lock_guard lock(d.mu);
    auto* r = d.live(id);
    if (!r) return;
    // The page takes a web message the bridge delivers as a message (and
    // the script sent with it as a script), not as a script of its own.
    if (auto delivery = fw::read_web_message_script(script)) {
      r->state.page_input.push_back("message:" + delivery->text);
      r->state.web_messages.push_back(std::move(delivery->text));
      if (!delivery->script.empty()) {
        r->state.page_input.push_back("script:" + delivery->script);
        r->state.scripts.push_back(std::move(delivery->script));
      }
    } else {
      r->state.scripts.push_back(script);
      r->state.page_input.push_back("script:" + script);
    }
    auto it = d.models.find(r->state.label);
    if (it == d.models.end()) it = d.models.find("");
    if (it != d.models.end()) model = it->second;
  }
  d.notify();
  if (!callback) return;
  std::string json = model ? model(script) : "null";
  // A page answers later, never inside the call that asked.
  d.post([callback = std::move(callback), json = std::move(json)] { callback(json); });
}

void HeadlessBackend::revive_views(const std::vector<NativeWindowId>& gone) {
  fw::assert_main_thread();
  auto& d = impl();
  {
    std::lock_guard lock(d.mu);
    for (NativeWindowId id : gone) {
      if (auto* r = d.live(id)) ++r->state.revivals;
    }
  }
  d.notify();
}

void HeadlessBackend::navigate(NativeWindowId id, const std::string& url) {
  fw::assert_main_thread();
  (void)headless::navigate(id, url);
}

std::optional<WindowState> Desktop::wait_for_window(std::string_view label, std::chrono::milliseconds timeout) {
  std::optional<WindowState> out;
  wait_until(
      [&] {
        auto& d = impl();
        std::lock_guard lock(d.mu);
        if (auto* r = d.live(label)) out = r->state;
        return out.has_value();
      },
      timeout);
  return out;
}

std::optional<WindowState> Desktop::window_state(std::string_view label) const {
  auto& d = impl();
  std::lock_guard lock(d.mu);
  if (auto* r = d.newest(label)) return r->state;
  return std::nullopt;
}

std::vector<WindowState> Desktop::windows() const {
  auto& d = impl();
  std::lock_guard lock(d.mu);
  std::vector<WindowState> out;
  for (const auto& [id, r] : d.windows) out.push_back(r.state);
  return out;
}

std::vector<std::string> Desktop::operation_log() const { return read_locked(impl(), &Impl::operation_log); }

void Desktop::fail_next_creation(std::string error) {
  auto& d = impl();
  std::lock_guard lock(d.mu);
  d.fail_next = std::move(error);
}

}  // namespace tessaryn::headless
