/*
 * Builds the script that gives a page its bridge, decodes the calls that script posts, and encodes
 * the replies that settle its promises. A secret from make_bridge_secret is written into the
 * script by bridge_script, and the same one must be given to decode_bridge_message for the
 * document's calls to pass. Replies go back through encode_bridge_reply as an object with ok and
 * either value or error, which the script reads. web_message_script carries text the other way,
 * into the page. Nothing is stored here, so the caller has to keep the secret.
 */
#include "platform/linux/bridge_protocol.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sys/random.h>

#include <nlohmann/json.hpp>

#include "framework/error.h"

namespace tessaryn::linux_backend {
namespace {

// Runs once per top-level document, before the page's own scripts. Everything
// the bridge needs is captured here, so later changes to the page's globals do
// not reach it. The secret lives only in this closure.
constexpr std::string_view kBridgeScriptHead = R"JS((function () {
  'use strict';
  if (window.__TESSARYN_BRIDGE__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[@HANDLER@];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var secret = @SECRET@;
  var stringify = JSON.stringify, parse = JSON.parse;
  var isView = ArrayBuffer.isView;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function invoke(key, args) {
    return new Promise(function (resolve, reject) {
      var message;
      try {
        var raw = args instanceof ArrayBuffer || isView(args);
        var payload = args === undefined ? {} : args;
        if (raw) {
          var bytes = args instanceof ArrayBuffer
              ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
          payload = Array.prototype.slice.call(bytes);
        }
        var text = stringify(payload);
        message = stringify({ secret: secret, key: String(key), raw: raw,
                              args: text === undefined ? 'null' : text });
      } catch (e) {
        reject(errorText(e));
        return;
      }
      post(message).then(function (answer) {
        var reply;
        try { reply = parse(answer); } catch (e) { reject('invalid reply from the host'); return; }
        if (reply && reply.ok === true) resolve(reply.value); else reject(reply ? reply.error : 'invalid reply from the host');
      }, function (e) { reject(errorText(e)); });
    });
  }

  var webview = new EventTarget();
  function deliver(data) {
    webview.dispatchEvent(new MessageEvent('message', { data: data }));
  }
  var chrome = window.chrome;
  if (!chrome || typeof chrome !== 'object') {
    chrome = {};
    Object.defineProperty(window, 'chrome', { value: chrome, configurable: true });
  }
  Object.defineProperty(chrome, 'webview', { value: webview, configurable: true });
  var bridge = {};
  Object.defineProperty(bridge, 'invoke', { value: invoke, enumerable: true });
  Object.defineProperty(bridge, '_deliver', { value: deliver });
  Object.defineProperty(window, '__TESSARYN_BRIDGE__', { value: Object.freeze(bridge) });
})();
)JS";

// The search goes on after the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" turns "aba" into "aabaa". The pattern must not be empty, since an
// empty one matches everywhere and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A JS string literal for `text` (JSON string syntax is valid JS). Invalid
// UTF-8 is replaced rather than rejected, so the script always parses.
std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string bridge_script(std::string_view secret) {
  std::string script(kBridgeScriptHead);
  // The placeholders stand without quotes in the script because js_string supplies them. The
  // secret goes in last, so its text is not searched for the handler placeholder.
  script = replace_all(std::move(script), "@HANDLER@", js_string(kBridgeHandlerName));
  return replace_all(std::move(script), "@SECRET@", js_string(secret));
}

// Checks the message's outer shape, then the secret, then the other fields, so a message with a
// wrong secret is refused as WrongSecret even if its key or args are bad too. On success `why` is
// left untouched.
std::optional<BridgeCall> decode_bridge_message(std::string_view text, std::string_view secret,
                                                BridgeRefusal* why) {
  auto refuse = [&](BridgeRefusal reason) -> std::optional<BridgeCall> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // The JSON reader stops at a NUL byte, which would let anything follow a valid message.
  if (text.find('\0') != std::string_view::npos) return refuse(BridgeRefusal::Malformed);
  // Parsing does not throw; broken text gives a discarded value, which the object test refuses
  // along with arrays and plain values.
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return refuse(BridgeRefusal::Malformed);
  auto field = [&](const char* name) -> const nlohmann::json* {
    auto it = message.find(name);
    return it == message.end() ? nullptr : &*it;
  };
  const auto* given = field("secret");
  // An empty expected secret refuses everything, or a message with an empty secret would match it.
  // The string test must come before get_ref, which throws on another type.
  if (secret.empty() || !given || !given->is_string() || given->get_ref<const std::string&>() != secret) {
    return refuse(BridgeRefusal::WrongSecret);
  }
  const auto* key = field("key");
  const auto* args = field("args");
  const auto* raw = field("raw");
  // args is JSON text inside a JSON string, so {"a":1} arrives as a string of 7 characters and is
  // passed on unparsed unless raw is set. A missing raw counts as false.
  if (!key || !key->is_string() || !args || !args->is_string() || (raw && !raw->is_boolean())) {
    return refuse(BridgeRefusal::Malformed);
  }
  BridgeCall call{key->get<std::string>(), args->get<std::string>(), raw && raw->get<bool>()};
  if (call.raw_payload) {
    // A bytes payload arrives as a JSON array of byte values and is handed on
    // as the bytes themselves.
    auto bytes = nlohmann::json::parse(call.args_json, nullptr, false);
    if (!bytes.is_array()) return refuse(BridgeRefusal::Malformed);
    std::string decoded;
    decoded.reserve(bytes.size());
    for (const auto& b : bytes) {
      // Negative numbers and fractions are not unsigned and are refused, as is 256. For example
      // [72,105] becomes the two bytes "Hi", and [] becomes an empty payload.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return refuse(BridgeRefusal::Malformed);
      decoded.push_back(static_cast<char>(b.get<std::uint64_t>()));
    }
    call.args_json = std::move(decoded);
  }
  return call;
}

std::string encode_bridge_reply(bool ok, std::string_view json) {
  // Parsing first, not pasting the text into an envelope, means the reply is one well-formed
  // object whatever the input.
  auto value = nlohmann::json::parse(json, nullptr, false);
  nlohmann::json reply = nlohmann::json::object();
  // Comes before the test of ok, so a success whose text is not JSON still rejects the promise.
  if (value.is_discarded()) {
    reply["ok"] = false;
    reply["error"] = "invalid reply from the host";
  } else if (ok) {
    reply["ok"] = true;
    reply["value"] = std::move(value);
  } else {
    reply["ok"] = false;
    // The page gets a string as its error either way: "no" stays no, while {"code":5} is sent as
    // its own JSON text.
    reply["error"] = value.is_string() ? std::move(value) : nlohmann::json(value.dump());
  }
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string web_message_script(std::string_view text) {
  // The text enters the script as a quoted literal, so it stays data and does not run. A document
  // without the bridge ignores the message.
  return "(function(){var b=window.__TESSARYN_BRIDGE__;if(b)b._deliver(" + js_string(text) + ");})();";
}

std::string make_bridge_secret() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t have = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop asks
  // for the rest until all 16 are there.
  while (have < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + have, bytes.size() - have, 0);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      fw::fatal("no random source for the page bridge");
    }
  }
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    char pair[3];
    // Two digits for each byte, with a leading zero where needed (10 gives "0a"), so the secret is
    // 32 characters long. The third char of the buffer is for the NUL.
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

}  // namespace tessaryn::linux_backend
