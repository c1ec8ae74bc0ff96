// The page side of the fake desktop's windows, driven by tests: bridge calls,
// focus changes, finished loads, close requests, navigations and new-window
// requests of the page, each an event on the main thread, and the page
// models that answer script evaluations.
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/headless/desktop_state.h"

namespace tessaryn::headless {

std::future<InvokeResult> Desktop::invoke(std::string label, std::string key, std::string args_json,
                                          std::string origin_url, bool raw_payload) {
  // Settles the future once: with the page's answer, or unanswered when the
  // call is dropped.
  struct Waiter {
    std::promise<InvokeResult> promise;
    std::once_flag once;
    void set(InvokeResult r) {
      std::call_once(once, [&] { promise.set_value(std::move(r)); });
    }
    ~Waiter() { set(InvokeResult{}); }
  };
  auto waiter = std::make_shared<Waiter>();
  auto future = waiter->promise.get_future();
  impl().post([waiter, label = std::move(label), key = std::move(key), args = std::move(args_json),
               origin = std::move(origin_url), raw_payload]() mutable {
    auto& d = impl();
    decltype(fw::WindowCallbacks::on_invoke) on_invoke;
    {
      std::lock_guard lock(d.mu);
      auto* r = d.live(label);
      if (!r) return;
      on_invoke = r->callbacks.on_invoke;
      if (origin.empty()) origin = r->state.url;
    }
    if (!on_invoke) return;
    on_invoke(std::move(key), std::move(args), raw_payload, std::move(origin),
              [waiter](bool ok, std::string json) { waiter->set(InvokeResult{true, ok, std::move(json)}); });
  });
  return future;
}

void Desktop::fire_focus(std::string label, bool focused) {
  impl().post([label = std::move(label), focused] {
    auto& d = impl();
    FocusChanges changes;
    {
      std::lock_guard lock(d.mu);
      auto* r = d.live(label);
      if (!r) return;
      if (focused)
        changes = move_focus_locked(d, r->state.id);
      else if (r->state.focused)
        changes = move_focus_locked(d, std::nullopt);
    }
    d.notify();
    tell_focus(changes);
  });
}

void Desktop::finish_load(std::string label) {
  impl().post([label = std::move(label)] {
    auto& d = impl();
    std::function<void(bool)> loaded;
    bool focused = false;
    {
      std::lock_guard lock(d.mu);
      auto* r = d.live(label);
      if (!r) return;
      loaded = r->callbacks.on_page_loaded;
      focused = r->state.focused;
    }
    if (loaded) loaded(focused);
  });
}

void Desktop::request_close(std::string label) {
  impl().post([label = std::move(label)] {
    auto& d = impl();
    std::function<bool()> ask;
    NativeWindowId id = 0;
    {
      std::lock_guard lock(d.mu);
      auto* r = d.live(label);
      if (!r) return;
      id = r->state.id;
      ask = r->callbacks.on_close_requested;
    }
    if (!ask || ask()) destroy(id);
  });
}

std::future<bool> Desktop::navigate_page(std::string label, std::string url) {
  auto done = std::make_shared<std::promise<bool>>();
  auto future = done->get_future();
  bool posted = impl().post([done, label = std::move(label), url = std::move(url)] {
    auto& d = impl();
    NativeWindowId id = 0;
    {
      std::lock_guard lock(d.mu);
      if (auto* r = d.live(label)) id = r->state.id;
    }
    done->set_value(id != 0 && navigate(id, url));
  });
  if (!posted) done->set_value(false);
  return future;
}

std::future<fw::NewWindowResponse> Desktop::request_new_window(std::string label, std::string url) {
  auto done = std::make_shared<std::promise<fw::NewWindowResponse>>();
  auto future = done->get_future();
  bool posted = impl().post([done, label = std::move(label), url = std::move(url)] {
    auto& d = impl();
    std::function<fw::NewWindowResponse(std::string_view)> ask;
    {
      std::lock_guard lock(d.mu);
      if (auto* r = d.live(label)) ask = r->callbacks.on_new_window;
    }
    done->set_value(ask ? ask(url) : fw::NewWindowResponse::Deny);
  });
  if (!posted) done->set_value(fw::NewWindowResponse::Deny);
  return future;
}

void Desktop::set_page_model(std::string label, PageModel model) {
  auto& d = impl();
  std::lock_guard lock(d.mu);
  d.models[std::move(label)] = std::move(model);
}

}  // namespace tessaryn::headless
