/*
 * Carries a page's command call from its message text to one JSON answer. route_invoke runs on the
 * main thread: it works out the page's origin, asks the access authority, parses the arguments and
 * passes an Invoke to a plugin command or to the application's handler. Handlers read arguments
 * through the take_ functions and answer through resolve_invoke, at once or from a task started by
 * respond_async. The Invoke and the router share one Responder, which lets only the first answer
 * through and brings it back to the main thread.
 */
#include "framework/bridge.h"

#include <atomic>

#include "base/json.h"
#include "framework/core.h"

namespace tessaryn::fw {
namespace detail {

// The one-shot answer of a call. Whatever holds the call last decides: a
// responder that goes away unanswered rejects the call, unless the process is
// ending.
struct Responder {
  Responder(std::string command, std::shared_ptr<MainQueue> queue, std::function<void(bool, std::string)> reply)
      : command(std::move(command)), queue(std::move(queue)), reply(std::move(reply)) {}
  // A copy would carry its own answered flag and could settle the same call twice, so holders
  // share one Responder through shared_ptr.
  Responder(const Responder&) = delete;
  ~Responder() {
    if (answered.load() || process().exiting.load()) return;
    // An exception leaving a destructor would terminate the process, and building the text or
    // posting it can throw.
    try {
      deliver(false, base::json_string_literal("command " + command + " returned no answer"));
    } catch (...) {
    }
  }

  void answer(bool ok, std::string json) {
    // The exchange is atomic, so when two threads answer at once one wins and the other's answer
    // is dropped silently.
    if (answered.exchange(true)) return;
    deliver(ok, std::move(json));
  }

  std::string command;
  std::shared_ptr<MainQueue> queue;
  std::function<void(bool, std::string)> reply;
  std::atomic<bool> answered{false};

 private:
  // The page's promise is settled on the main thread.
  void deliver(bool ok, std::string json) {
    // On the main thread the reply runs inline, so it may be called before route_invoke has
    // returned.
    if (on_main_thread()) {
      reply(ok, std::move(json));
      return;
    }
    // Moving reply out is fine because deliver runs at most once per Responder. Without a queue,
    // an answer from another thread is dropped.
    if (queue) queue->post([r = std::move(reply), ok, json = std::move(json)] { r(ok, json); });
  }
};

namespace {

std::string not_found(std::string_view key) { return "command " + std::string(key) + " not found"; }

std::string as_json_string(std::string_view text) { return base::json_string_literal(text); }

}  // namespace

PageOrigin page_origin_of(std::string_view url) {
  PageOrigin origin;
  auto parsed = base::Url::parse(url);
  // A URL that does not parse gives the default PageOrigin, with no error reported.
  if (!parsed) return origin;
  // Scheme and host are read before the next line moves the parsed URL away.
  origin.local = parsed->scheme() == kLocalOriginScheme && parsed->host() == std::optional<std::string_view>("localhost");
  origin.url = std::move(*parsed);
  return origin;
}

void route_invoke(const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& window, std::string key,
                  std::string args_json, bool raw_payload, std::string origin_url,
                  std::function<void(bool ok, std::string json)> reply) {
  TESSARYN_ON_MAIN_THREAD();
  auto responder = std::make_shared<Responder>(key, app->queue, std::move(reply));
  // The origin is parsed again only when the window's URL text changes. Calls still running hold
  // the earlier PageOrigin by shared_ptr, so a navigation does not change the origin they see.
  if (!window->origin || window->origin_url != origin_url) {
    window->origin = std::make_shared<const PageOrigin>(page_origin_of(origin_url));
    window->origin_url = std::move(origin_url);
  }
  std::shared_ptr<const PageOrigin> origin = window->origin;
  const auto& access = app->context.access;
  // Without an access authority every call is refused. The check comes before parsing, so a
  // refused call's arguments are never read.
  if (!access || !access->allows(key, window->label, *origin)) {
    responder->answer(false, as_json_string(acl_refusal(key)));
    return;
  }

  // A parse failure does not reject the call here. It travels in the Invoke and surfaces when a
  // handler asks for an argument, so a command that takes none still runs.
  CallArgs args = read_call_args(args_json, raw_payload);
  args_json = {};
  Invoke call(key, std::move(args.value), raw_payload, WebviewWindow(window), std::move(origin), responder,
              std::move(args.error));
  if (key.starts_with("plugin:")) {
    std::shared_ptr<PluginCommandHandler> handler;
    {
      // The lock covers the lookup only: a handler may then register commands itself without
      // deadlocking, and the shared_ptr keeps it alive if its entry is replaced while it runs.
      std::lock_guard lock(app->mu);
      auto it = app->plugin_commands.find(key);
      if (it != app->plugin_commands.end()) handler = it->second;
    }
    if (!handler) {
      responder->answer(false, as_json_string(not_found(key)));
      return;
    }
    // No result is checked here: a plugin handler that neither answers nor keeps the call is
    // rejected by the Responder's destructor.
    main_boundary([&] { (*handler)(call); });
    return;
  }
  bool handled = false;
  if (app->invoke) main_boundary([&] { handled = app->invoke(call); });
  // A handler that returns false after answering does no harm, since the second answer is ignored.
  // One that passed the call to a task must return true, or this error wins over the task's
  // answer.
  if (!handled) responder->answer(false, as_json_string(not_found(key)));
}

}  // namespace detail

// The same text reads differently by kind: a raw "{}" becomes a two-byte binary value, a JSON "{}"
// an empty object, and empty JSON text also an empty object.
CallArgs read_call_args(std::string_view text, bool raw_payload) {
  CallArgs args;
  if (raw_payload) {
    args.value = nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
  } else if (text.empty()) {
    args.value = nlohmann::json::object();
  } else if (auto parsed = base::parse_json_strict(text, kCallArgsLimits)) {
    args.value = std::move(*parsed);
  } else {
    args.error = std::move(parsed.error());
  }
  return args;
}

Invoke::Invoke(std::string command, nlohmann::json args, bool raw_payload, WebviewWindow window, PageOrigin origin,
               std::shared_ptr<detail::Responder> responder, std::optional<std::string> args_error)
    : Invoke(std::move(command), std::move(args), raw_payload, std::move(window),
             std::make_shared<const PageOrigin>(std::move(origin)), std::move(responder), std::move(args_error)) {}

Invoke::Invoke(std::string command, nlohmann::json args, bool raw_payload, WebviewWindow window,
               std::shared_ptr<const PageOrigin> origin, std::shared_ptr<detail::Responder> responder,
               std::optional<std::string> args_error)
    : command_(std::move(command)),
      args_(std::move(args)),
      raw_payload_(raw_payload),
      args_error_(std::move(args_error)),
      window_(std::move(window)),
      origin_(std::move(origin)),
      responder_(std::move(responder)) {}

Error invalid_arg(const Invoke& call, std::string_view key, std::string_view reason) {
  return invalid_arg(call.command(), key, reason);
}

Error invalid_arg(std::string_view command, std::string_view key, std::string_view reason) {
  return Error::make("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
                     std::string(reason));
}

namespace {

// The member `key` of the call's arguments; none when absent (and allowed to be).
Result<const nlohmann::json*> find_arg(const Invoke& call, std::string_view key, bool required) {
  // Raw bytes have no named members, so even an optional key fails here, as it does below for
  // arguments that did not parse.
  if (call.raw_payload())
    return std::unexpected(invalid_arg(call, key,
                                       "command " + call.command() + " expected a value for key " +
                                           std::string(key) + " but the IPC call used a bytes payload"));
  if (call.args_error()) return std::unexpected(invalid_arg(call, key, *call.args_error()));
  const auto& args = call.args();
  // Arguments that are not an object, such as [1], count as having no keys.
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) return &*it;
  }
  if (required)
    return std::unexpected(
        invalid_arg(call, key, "command " + call.command() + " missing required key " + std::string(key)));
  return nullptr;
}

Error wrong_type(const Invoke& call, std::string_view key, const nlohmann::json& found, std::string_view want) {
  return invalid_arg(call, key, "invalid type: " + base::describe_json_value(found) + ", expected " + std::string(want));
}

// Optional kinds: absent or null give none.
template <class T, class Check>
Result<std::optional<T>> take_optional(const Invoke& call, std::string_view key, std::string_view want, Check check) {
  auto v = find_arg(call, key, false);
  if (!v) return std::unexpected(v.error());
  // The pointer is null when the key is absent; the second test catches a key present with JSON
  // null.
  if (!*v || (*v)->is_null()) return std::optional<T>();
  if (!check(**v)) return std::unexpected(wrong_type(call, key, **v, want));
  return std::optional<T>((*v)->template get<T>());
}

}  // namespace

AppHandle take_app_arg(const Invoke& call) { return call.app(); }

Result<std::string> take_text_arg(const Invoke& call, std::string_view key) {
  auto v = find_arg(call, key, true);
  if (!v) return std::unexpected(v.error());
  // A null value counts as present, so it fails here as a wrong type, not as a missing key.
  if (!(*v)->is_string()) return std::unexpected(wrong_type(call, key, **v, "a string"));
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> take_optional_text_arg(const Invoke& call, std::string_view key) {
  return take_optional<std::string>(call, key, "a string", [](const nlohmann::json& j) { return j.is_string(); });
}

Result<double> take_number_arg(const Invoke& call, std::string_view key) {
  auto v = find_arg(call, key, true);
  if (!v) return std::unexpected(v.error());
  // Integers pass too: 3 is returned as 3.0.
  if (!(*v)->is_number()) return std::unexpected(wrong_type(call, key, **v, "f64"));
  return (*v)->get<double>();
}

Result<std::optional<double>> take_optional_number_arg(const Invoke& call, std::string_view key) {
  return take_optional<double>(call, key, "f64", [](const nlohmann::json& j) { return j.is_number(); });
}

Result<std::optional<bool>> take_optional_bool_arg(const Invoke& call, std::string_view key) {
  return take_optional<bool>(call, key, "a boolean", [](const nlohmann::json& j) { return j.is_boolean(); });
}

Result<nlohmann::json> take_json_arg(Invoke& call, std::string_view key) {
  auto v = find_arg(call, key, true);
  if (!v) return std::unexpected(v.error());
  // Moves the value out of the call, leaving null under the key, so take each key once. The lookup
  // cannot miss, because find_arg has just found it.
  return std::move(*call.args().find(key));
}

void resolve_invoke(const Invoke& call, Reply reply) {
  if (!call.responder()) return;
  // Invalid UTF-8 in a string is replaced in the output; the default error handler would throw
  // instead.
  if (reply)
    call.responder()->answer(true, reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  else
    call.responder()->answer(false, detail::as_json_string(reply.error()));
}

bool decline_invoke(Invoke& call) {
  (void)call;  // the router answers a declined call with its not-found error
  return false;
}

void respond_async(Invoke call, std::move_only_function<Reply(Invoke&)> body) {
  // The task owns the call, which keeps its Responder alive after the handler has returned.
  detach_task(spawn_task([call = std::move(call), body = std::move(body)]() mutable {
    Reply reply = body(call);
    resolve_invoke(call, std::move(reply));
  }));
}

void register_plugin_command(const AppHandle& app, std::string key, PluginCommandHandler handler) {
  auto& core = app.core();
  std::lock_guard lock(core.mu);
  // Registering a key again replaces its handler. route_invoke looks here only for keys that start
  // with "plugin:".
  core.plugin_commands[std::move(key)] = std::make_shared<PluginCommandHandler>(std::move(handler));
}

}  // namespace tessaryn::fw
