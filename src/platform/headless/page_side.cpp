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

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "framework/page_bridge.h"
#include "platform/headless/desktop_state.h"

namespace tessaryn::headless {

namespace {

// The answer to a page message, as the bridge's post would get it.
class CallbackReply final : public fw::ReplyChannel {
 public:
  explicit CallbackReply(std::function<void(const std::string&)> take) : take_(std::move(take)) {}
  void send(const std::string& text) override { take_(text); }

 private:
  std::function<void(const std::string&)> take_;
};

// A reply's envelope read back into what the page's promise settles with.
InvokeResult read_reply(const std::string& text) {
  constexpr std::string_view kValueHead = R"({"ok":true,"value":)";
  if (text.starts_with(kValueHead) && text.ends_with('}')) {
    // The value is cut out as it stands, without parsing, so its key order and number spelling
    // survive. For {"ok":true,"value":5} the head is 19 of 21 characters, and 21 - 19 - 1 leaves
    // the one character 5.
    return {true, true, text.substr(kValueHead.size(), text.size() - kValueHead.size() - 1)};
  }
  // Envelopes laid out in another way come here. Parsing does not throw: broken text gives a value
  // that is not an object, which falls through to the fixed error text below.
  auto reply = nlohmann::json::parse(text, nullptr, false);
  if (reply.is_object() && reply.value("ok", false) && reply.contains("value")) return {true, true, reply["value"].dump()};
  std::string error = reply.is_object() && reply.contains("error") && reply["error"].is_string()
                          ? reply["error"].get<std::string>()
                          : std::string("invalid reply from the host");
  return {true, false, base::json_string_literal(error)};
}

// The page's call as the bridge script sends it: "call <secret> <0|1>",
// the document's URL, the arguments (a bytes payload as a JSON array of its
// bytes), the key.
std::string call_message(const std::string& secret, const std::string& url, const std::string& key,
                         const std::string& args, bool raw_payload) {
  std::string text = "call " + secret + (raw_payload ? " 1\n" : " 0\n") + url + "\n";
  if (raw_payload) {
    text.push_back('[');
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) text.push_back(',');
      // The cast keeps bytes above 127 positive: the bytes 0x01 0xFF become [1,255], where a
      // signed char would give -1. An empty payload becomes [].
      text += std::to_string(static_cast<unsigned char>(args[i]));
    }
    text.push_back(']');
  } else {
    text += args;
  }
  return text + "\n" + key;
}

}  // namespace

namespace {

// Settles a future once: with the page's answer, or unanswered when the
// message is dropped.
struct Waiter {
  std::promise<InvokeResult> promise;
  std::once_flag once;
  // Only the first answer counts. A promise throws when it is set twice, so later calls, the
  // destructor's among them, must do nothing.
  void set(InvokeResult r) {
    std::call_once(once, [&] { promise.set_value(std::move(r)); });
  }
  // Runs when the last holder lets go: the posted task, or the reply channel given to the page
  // handler. A message nobody answers therefore still settles its future, with a default result.
  ~Waiter() { set(InvokeResult{}); }
};

// The window's message handler and its URL (main thread).
std::pair<decltype(fw::WindowCallbacks::on_page_message), std::string> page_of(const std::string& label) {
  auto& d = impl();
  std::lock_guard lock(d.mu);
  auto* r = d.live(label);
  if (!r) return {};
  return {r->callbacks.on_page_message, r->state.url};
}

}  // namespace

// Sends the text unchanged, so a test can post messages the bridge itself would not make. An empty
// committed_url stands for the window's URL at the time the task runs, not at the time of this
// call.
std::future<InvokeResult> Desktop::post_page_message(std::string label, std::string text, std::string committed_url,
                                                     bool main_frame) {
  auto waiter = std::make_shared<Waiter>();
  auto future = waiter->promise.get_future();
  impl().post([waiter, label = std::move(label), text = std::move(text), committed = std::move(committed_url),
               main_frame]() mutable {
    auto [on_message, url] = page_of(label);
    // Returning drops the task's hold on the waiter, which settles the future as unanswered.
    if (!on_message) return;
    on_message(fw::PageMessage{std::move(text), committed.empty() ? url : committed, main_frame,
                               std::make_unique<CallbackReply>([waiter](const std::string& reply) {
                                 waiter->set(read_reply(reply));
                               })});
  });
  return future;
}

// Plays a whole page call in one task: an "open" message fetches the secret, then a "call" message
// carries it. Only the answer to the second reaches the future.
std::future<InvokeResult> Desktop::invoke(std::string label, std::string key, std::string args_json,
                                          std::string origin_url, bool raw_payload) {
  auto waiter = std::make_shared<Waiter>();
  auto future = waiter->promise.get_future();
  impl().post([waiter, label = std::move(label), key = std::move(key), args = std::move(args_json),
               origin = std::move(origin_url), raw_payload]() mutable {
    auto [on_message, url] = page_of(label);
    if (!on_message) return;
    if (origin.empty()) origin = url;
    // The page at `origin` is committed and starts its document, as a page's
    // bridge does, then makes its call with the secret it was given.
    std::string secret;
    // The secret is used by the next message, so the open has to be answered before this call
    // returns. If it is refused, the secret stays empty and the call is sent with an empty one.
    on_message(fw::PageMessage{"open\n" + origin, origin, true, std::make_unique<CallbackReply>([&](const std::string& text) {
                                 auto opened = read_reply(text);
                                 auto value = nlohmann::json::parse(opened.json, nullptr, false);
                                 // A refusal also carries a JSON string, its error text, so ok
                                 // must be checked or that text would be taken for the secret.
                                 if (opened.ok && value.is_string()) secret = value.get<std::string>();
                               })});
    on_message(fw::PageMessage{call_message(secret, origin, key, args, raw_payload), origin, true,
                               std::make_unique<CallbackReply>([waiter](const std::string& text) {
                                 waiter->set(read_reply(text));
                               })});
  });
  return future;
}

// One task tells all the listed windows, in order. Each label is looked up at its own turn, so
// changes made by an earlier callback are seen, and each callback runs outside the lock.
void Desktop::end_web_process(std::vector<std::string> labels, std::string why) {
  impl().post([labels = std::move(labels), why = std::move(why)] {
    auto& d = impl();
    for (const auto& label : labels) {
      std::function<void(std::string)> gone;
      {
        std::lock_guard lock(d.mu);
        if (auto* r = d.live(label)) gone = r->callbacks.on_web_process_gone;
      }
      if (gone) gone(why);
    }
  });
}

void Desktop::fire_focus(std::string label, bool focused) {
  impl().post([label = std::move(label), focused] {
    auto& d = impl();
    FocusChanges changes;
    {
      std::lock_guard lock(d.mu);
      auto* r = d.live(label);
      if (!r) return;
      // Gaining focus moves it here from wherever it was. Losing it matters only to the window
      // that has it; for another window the changes stay empty, so a late loss cannot take focus
      // from its new owner.
      if (focused)
        changes = move_focus_locked(d, r->state.id);
      else if (r->state.focused)
        changes = move_focus_locked(d, std::nullopt);
    }
    d.notify();
    // Told after the lock is released, from the changes collected under it.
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
      // Read under the same lock as the callback, so the page hears the focus state that held at
      // that moment.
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
    // A window without a close callback closes at once; one whose callback returns false stays
    // open. The id was taken before asking, so it is that window which is destroyed, whatever the
    // label means by then.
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
    // An id of 0 means no live window had the label, and the answer is false without trying to
    // navigate.
    done->set_value(id != 0 && navigate(id, url));
  });
  // A task that was not posted will not settle the promise, so it is done here. Both must not
  // happen, since a second set_value throws.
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
    // Deny is the answer whenever there is nobody to ask: no live window, no callback, or, below,
    // no posted task.
    done->set_value(ask ? ask(url) : fw::NewWindowResponse::Deny);
  });
  if (!posted) done->set_value(fw::NewWindowResponse::Deny);
  return future;
}

// Takes effect at once on the calling thread, not as a main-thread event. The window need not
// exist yet, a second model for a label replaces the first, and starting a new program leaves the
// models in place.
void Desktop::set_page_model(std::string label, PageModel model) {
  auto& d = impl();
  std::lock_guard lock(d.mu);
  d.models[std::move(label)] = std::move(model);
}

}  // namespace tessaryn::headless
