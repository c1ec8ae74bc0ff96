// The page bridge: a page calls a command by key with JSON arguments and gets
// exactly one answer. Calls are checked against the access authority on the
// main thread before any handler sees them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/url.h"
#include "framework/app.h"
#include "framework/error.h"
#include "framework/window.h"

namespace tessaryn::fw {

// Where a call came from: the URL of the main-frame document that posted it,
// or a page of the application's own embedded assets (the local context).
struct PageOrigin {
  bool local = false;
  std::optional<base::Url> url;  // none: no parsable origin (never granted)
};
// The framework's own local origin, "tessaryn-local://localhost": pages it
// would serve from the embedded assets. No window of the program loads it.
inline constexpr std::string_view kLocalOriginScheme = "tessaryn-local";

class AccessAuthority {
 public:
  virtual ~AccessAuthority() = default;
  // True when `key` may be called from the window `label` at `origin`.
  virtual bool allows(std::string_view key, std::string_view label, const PageOrigin& origin) const = 0;
};

// The refusal text: "Command " + key as sent + " not allowed by ACL".
std::string acl_refusal(std::string_view key);

namespace detail {
struct Responder;
}

// What a page may send as one call's arguments: JSON text of at most 16 MiB,
// nested at most 128 levels.
inline constexpr base::JsonLimits kCallArgsLimits{.max_depth = 128, .max_bytes = std::size_t{16} << 20};

// A call's arguments as read from the page's text: the value, or why the text
// could not be read (then every argument the command reads fails with it).
struct CallArgs {
  nlohmann::json value;
  std::optional<std::string> error;
};
// Empty text reads as an empty object; a bytes payload is the bytes.
CallArgs read_call_args(std::string_view text, bool raw_payload);

// One command call. Move-only; answered at most once (resolve_invoke), from any thread.
class Invoke {
 public:
  Invoke(std::string command, nlohmann::json args, bool raw_payload, WebviewWindow window, PageOrigin origin,
         std::shared_ptr<detail::Responder> responder, std::optional<std::string> args_error = std::nullopt);
  // The same with an origin shared by the calls of one page.
  Invoke(std::string command, nlohmann::json args, bool raw_payload, WebviewWindow window,
         std::shared_ptr<const PageOrigin> origin, std::shared_ptr<detail::Responder> responder,
         std::optional<std::string> args_error = std::nullopt);
  Invoke(Invoke&&) noexcept = default;
  Invoke& operator=(Invoke&&) noexcept = default;
  Invoke(const Invoke&) = delete;

  const std::string& command() const { return command_; }
  const nlohmann::json& args() const { return args_; }
  nlohmann::json& args() { return args_; }
  bool raw_payload() const { return raw_payload_; }  // the call carried bytes, not JSON
  // Why the arguments' text could not be read, if it could not.
  const std::optional<std::string>& args_error() const { return args_error_; }
  const WebviewWindow& window() const { return window_; }
  AppHandle app() const { return window_.app(); }
  const PageOrigin& origin() const { return *origin_; }
  const std::shared_ptr<detail::Responder>& responder() const { return responder_; }

 private:
  std::string command_;
  nlohmann::json args_;
  bool raw_payload_ = false;
  std::optional<std::string> args_error_;
  WebviewWindow window_;
  std::shared_ptr<const PageOrigin> origin_;
  std::shared_ptr<detail::Responder> responder_;
};

// Reads one argument. Errors are "invalid args `KEY` for command `NAME`: " + reason,
// the reasons "command NAME missing required key KEY",
// "command NAME expected a value for key KEY but the IPC call used a bytes payload",
// "invalid type: FOUND, expected WANT", and the JSON reader's message when the
// arguments' text could not be read.
AppHandle take_app_arg(const Invoke& call);
Result<std::string> take_text_arg(const Invoke& call, std::string_view key);
Result<std::optional<std::string>> take_optional_text_arg(const Invoke& call, std::string_view key);
Result<double> take_number_arg(const Invoke& call, std::string_view key);
Result<std::optional<double>> take_optional_number_arg(const Invoke& call, std::string_view key);
Result<std::optional<bool>> take_optional_bool_arg(const Invoke& call, std::string_view key);
// The raw JSON value of a required key (for kinds the caller decodes itself),
// moved out of the call.
Result<nlohmann::json> take_json_arg(Invoke& call, std::string_view key);
// The invalid-argument error for `key`, for callers that decode a value themselves.
Error invalid_arg(const Invoke& call, std::string_view key, std::string_view reason);
// The same for a value that a command body decodes after the arguments were read.
Error invalid_arg(std::string_view command, std::string_view key, std::string_view reason);

// The outcome of a command: a JSON value (members keep their insertion order),
// or an error text (sent as a JSON string).
using Reply = std::expected<nlohmann::ordered_json, std::string>;

// Answers the call once; later answers are ignored. Safe from any thread.
void resolve_invoke(const Invoke& call, Reply reply);
// Gives an unrecognised call back; the framework answers "command NAME not found".
bool decline_invoke(Invoke& call);
// Moves the call into a detached task on the worker pool; the task answers it.
void respond_async(Invoke call, std::move_only_function<Reply(Invoke&)> body);

// Handlers for "plugin:" keys, registered by the framework's services and by
// the access issue's plugin commands. The handler answers the call itself.
using PluginCommandHandler = std::function<void(Invoke& call)>;
void register_plugin_command(const AppHandle& app, std::string key, PluginCommandHandler handler);

}  // namespace tessaryn::fw
