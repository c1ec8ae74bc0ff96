#include "framework/page_bridge.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "framework/bridge.h"
#include "framework/core.h"
#include "platform/os.h"

namespace tessaryn::fw {
namespace {

// The page's world. Everything it uses is captured here, before the page's
// own scripts run, so later changes to the page's globals do not reach it.
// It holds nothing a page may not know: a call's key and arguments go to the
// bridge world as the text of a DOM event, and the answer comes back as one.
constexpr std::string_view kPageScript = R"JS((function () {
  'use strict';
  if (window.__TESSARYN_BRIDGE__) return;
  var stringify = JSON.stringify, parse = JSON.parse, toText = String, apply = Reflect.apply;
  var isView = ArrayBuffer.isView, Buffer = ArrayBuffer, Bytes = Uint8Array, join = Array.prototype.join;
  var indexOf = String.prototype.indexOf, slice = String.prototype.slice;
  var listen = EventTarget.prototype.addEventListener, dispatch = EventTarget.prototype.dispatchEvent;
  var detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  var CallEvent = CustomEvent, Settle = Promise;
  var pending = Object.create(null);
  var next = 1;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return toText(e);
  }

  apply(listen, window, [@ANSWER@, function (ev) {
    var detail = apply(detailOf, ev, []);
    if (typeof detail !== 'string') return;
    var cut = apply(indexOf, detail, [' ']);
    var id = apply(slice, detail, [0, cut]);
    var call = cut > 0 ? pending[id] : undefined;
    if (!call) return;
    delete pending[id];
    var reply;
    try { reply = parse(apply(slice, detail, [cut + 1])); } catch (e) { call.reject('invalid reply from the host'); return; }
    if (reply && reply.ok === true) call.resolve(reply.value);
    else call.reject(reply && typeof reply.error === 'string' ? reply.error : 'invalid reply from the host');
  }]);

  function invoke(key, args) {
    return new Settle(function (resolve, reject) {
      var id = toText(next++), detail;
      try {
        var raw = args instanceof Buffer || isView(args);
        var text;
        if (raw) {
          var bytes = args instanceof Buffer ? new Bytes(args) : new Bytes(args.buffer, args.byteOffset, args.byteLength);
          text = '[' + apply(join, bytes, [',']) + ']';
        } else {
          text = stringify(args === undefined ? {} : args);
          if (text === undefined) text = 'null';
        }
        // The arguments' text holds no line break (JSON text never does);
        // the key, last, may hold anything.
        detail = id + (raw ? ' 1 ' : ' 0 ') + text + '\n' + toText(key);
      } catch (e) {
        reject(errorText(e));
        return;
      }
      pending[id] = { resolve: resolve, reject: reject };
      var heard = !apply(dispatch, window, [new CallEvent(@CALL@, { detail: detail, cancelable: true })]);
      if (!heard && pending[id]) {
        delete pending[id];
        reject('the desktop bridge is not available');
      }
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

// The bridge's own world, top frame only: no page script or frame shares its
// globals, so nothing here can be hooked or read by a page. @POST@ is the
// backend's transport. It tells the
// native side the document started, takes the document's secret from the
// answer, and forwards each call with the secret and the URL the document
// started at. Calls made before the secret arrives wait for it.
constexpr std::string_view kWorldScript = R"JS((function () {
  'use strict';
  if (window !== window.top) return;
  var post = @POST@;
  if (!post) return;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var url = String(location.href);
  // A URL as the document holds it has no line break.
  if (url.indexOf('\n') >= 0) return;
  function reason(e) {
    return e && typeof e.message === 'string' ? e.message : String(e);
  }
  var secret = null;
  var failure = null;
  var waiting = [];
  function started(text) {
    var reply = null;
    try { reply = parse(text); } catch (e) { reply = null; }
    if (reply && reply.ok === true && typeof reply.value === 'string') {
      secret = reply.value;
    } else {
      failure = reply && typeof reply.error === 'string' ? reply.error : 'invalid reply from the host';
    }
    var held = waiting;
    waiting = null;
    for (var i = 0; i < held.length; ++i) forward(held[i][0], held[i][1], held[i][2]);
  }
  post('open\n' + url).then(started, function (e) {
    started(stringify({ ok: false, error: reason(e) }));
  });

  function answer(id, text) {
    window.dispatchEvent(new CustomEvent(@ANSWER@, { detail: id + ' ' + text }));
  }
  function forward(id, raw, rest) {
    if (secret === null) {
      answer(id, stringify({ ok: false, error: failure }));
      return;
    }
    post('call ' + secret + ' ' + raw + '\n' + url + '\n' + rest).then(function (text) {
      answer(id, typeof text === 'string' ? text : stringify({ ok: false, error: 'invalid reply from the host' }));
    }, function (e) {
      answer(id, stringify({ ok: false, error: reason(e) }));
    });
  }
  // A call's detail is "<id> <0|1> <arguments>\n<key>" (1: the arguments
  // are a bytes payload); it goes on as "call <secret> <0|1>\n<url>\n"
  // followed by the arguments and the key as they came.
  window.addEventListener(@CALL@, function (ev) {
    var detail = ev.detail;
    if (typeof detail !== 'string') return;
    var cut = detail.indexOf(' ');
    var raw = detail.charAt(cut + 1);
    if (cut <= 0 || (raw !== '0' && raw !== '1') || detail.charAt(cut + 2) !== ' ' ||
        detail.indexOf('\n', cut + 3) < 0) return;
    ev.preventDefault();
    var id = detail.slice(0, cut);
    var rest = detail.slice(cut + 3);
    detail = null;
    if (waiting) {
      waiting.push([id, raw, rest]);
    } else {
      forward(id, raw, rest);
    }
  });
})();
)JS";

// The names go in as JS string literals (JSON string syntax is valid JS).
std::string fill(std::string_view script) {
  std::string text(script);
  base::replace_all(text, "@CALL@", base::json_string_literal(kCallEventName));
  base::replace_all(text, "@ANSWER@", base::json_string_literal(kAnswerEventName));
  return text;
}

}  // namespace

std::string page_bridge_script() { return fill(kPageScript); }

std::string world_bridge_script(const PageTransport& transport) {
  std::string text = fill(kWorldScript);
  base::replace_all(text, "@POST@", transport.post);
  return text;
}

std::vector<DocumentScript> page_bridge_scripts(const PageTransport& transport) {
  return {{world_bridge_script(transport), transport.world}, {page_bridge_script(), {}}};
}

namespace {

// Text as the bridge script hands it on: well-formed UTF-8 with no NUL byte.
bool readable(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  const bool ascii = std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii || base::utf8_lossy(text) == text;
}

bool is_secret(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::expected<BridgeMessage, BridgeRefusal> decode_bridge_message(std::string text) {
  const auto malformed = std::unexpected(BridgeRefusal::Malformed);
  const std::string_view all(text);
  const std::size_t head_end = all.find('\n');
  if (head_end == std::string_view::npos) return malformed;
  const std::string_view head = all.substr(0, head_end);
  const std::size_t url_end = all.find('\n', head_end + 1);
  const std::string_view url = all.substr(head_end + 1, url_end == std::string_view::npos ? std::string_view::npos
                                                                                         : url_end - head_end - 1);
  if (head == "open") {
    if (url_end != std::string_view::npos || all.size() > kMaxBridgeHeaderBytes || !readable(url)) return malformed;
    return BridgeOpen{std::string(url)};
  }
  // "call <secret> <0|1>", the URL, the arguments, the key: one line each but the key's.
  if (!head.starts_with("call ") || head.size() < 8 || head[head.size() - 2] != ' ' || url_end == std::string_view::npos) {
    return malformed;
  }
  const char raw = head.back();
  const std::string_view secret = head.substr(5, head.size() - 7);
  const std::size_t args_end = all.find('\n', url_end + 1);
  if ((raw != '0' && raw != '1') || !is_secret(secret) || args_end == std::string_view::npos) return malformed;
  const std::string_view key = all.substr(args_end + 1);
  const std::size_t args_size = args_end - url_end - 1;
  if (all.size() - args_size > kMaxBridgeHeaderBytes || !readable(url) || !readable(key)) return malformed;
  BridgeCall call{std::string(secret), std::string(url), std::string(key), {}, raw == '1'};
  text.resize(args_end);
  text.erase(0, url_end + 1);
  if (!call.raw_payload || text.size() > fw::kCallArgsLimits.max_bytes) {
    // An overlong bytes payload goes on as text: the framework refuses it for its length.
    call.raw_payload = false;
    call.args_json = std::move(text);
    return call;
  }
  // A bytes payload arrives as a JSON array of byte values and is handed on
  // as the bytes themselves.
  auto bytes = base::parse_json_strict(text, base::JsonLimits{.max_depth = 1, .max_bytes = fw::kCallArgsLimits.max_bytes});
  if (!bytes || !bytes->is_array()) return malformed;
  std::string decoded;
  decoded.reserve(bytes->size());
  for (const auto& b : *bytes) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return malformed;
    decoded.push_back(static_cast<char>(b.get<std::uint64_t>()));
  }
  call.args_json = std::move(decoded);
  return call;
}

void CommittedPage::commit(std::string url) {
  url_ = std::move(url);
  auto parsed = base::Url::parse(url_);
  parsed_ = parsed ? std::optional(std::move(*parsed)) : std::nullopt;
  heard_.clear();
}

bool CommittedPage::shares_origin(std::string_view document_url) {
  if (!parsed_) return false;
  if (!heard_.empty() && document_url == heard_) return true;
  const auto from = base::Url::parse(document_url);
  if (!from || !base::same_origin(*from, *parsed_)) return false;
  heard_ = document_url;
  return true;
}

std::expected<void, BridgeRefusal> check_bridge_call(const BridgeCall& call, std::string_view secret,
                                                     CommittedPage& committed) {
  if (secret.empty() || call.secret != secret) return std::unexpected(BridgeRefusal::WrongSecret);
  if (!committed.shares_origin(call.url)) return std::unexpected(BridgeRefusal::OtherDocument);
  return {};
}

std::string encode_bridge_reply(bool ok, std::string_view json) {
  // A value is handed on as it is once it reads as JSON (which also holds it
  // to valid UTF-8); only errors and unreadable text are rebuilt. The reader
  // takes a NUL byte for the end of its input, so text holding one is rebuilt
  // too: handed on, it would end the reply early.
  if (ok && json.find('\0') == std::string_view::npos && nlohmann::json::accept(json)) {
    std::string reply;
    reply.reserve(json.size() + 22);
    reply.append(R"({"ok":true,"value":)").append(json).push_back('}');
    return reply;
  }
  auto value = nlohmann::json::parse(json, nullptr, false);
  nlohmann::json reply = nlohmann::json::object();
  if (value.is_discarded()) {
    reply["ok"] = false;
    reply["error"] = "invalid reply from the host";
  } else if (ok) {
    reply["ok"] = true;
    reply["value"] = std::move(value);
  } else {
    reply["ok"] = false;
    reply["error"] = value.is_string() ? std::move(value) : nlohmann::json(value.dump());
  }
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

constexpr std::string_view kDeliveryHead = "(function(){var b=window.__TESSARYN_BRIDGE__;if(b)b._deliver(";
constexpr std::string_view kDeliveryTail = ");})();";
constexpr std::string_view kGuardHead = "try{";
constexpr std::string_view kGuardTail = "}catch{}\n";

}  // namespace

std::string web_message_script(std::string_view text) {
  return std::string(kDeliveryHead) + base::json_string_literal(text) + std::string(kDeliveryTail);
}

std::string web_message_then_script(std::string_view text, std::string_view script) {
  // The delivery's own block; the script after it stays a program of its own
  // (its declarations are global, as when it is evaluated alone).
  return std::string(kGuardHead) + web_message_script(text) + std::string(kGuardTail) + std::string(script);
}

std::optional<WebMessageDelivery> read_web_message_script(std::string_view script) {
  const bool guarded = script.starts_with(kGuardHead);
  std::string_view rest = guarded ? script.substr(kGuardHead.size()) : script;
  if (!rest.starts_with(kDeliveryHead)) return std::nullopt;
  rest.remove_prefix(kDeliveryHead.size());
  // The JSON string literal: up to its closing quote, escapes skipped.
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  std::size_t end = 1;
  while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
  if (end >= rest.size()) return std::nullopt;
  auto text = nlohmann::json::parse(rest.substr(0, end + 1), nullptr, false);
  if (!text.is_string()) return std::nullopt;
  rest.remove_prefix(end + 1);
  if (!rest.starts_with(kDeliveryTail)) return std::nullopt;
  rest.remove_prefix(kDeliveryTail.size());
  if (guarded) {
    if (!rest.starts_with(kGuardTail)) return std::nullopt;
    rest.remove_prefix(kGuardTail.size());
    return WebMessageDelivery{text.get<std::string>(), std::string(rest)};
  }
  if (!rest.empty()) return std::nullopt;
  return WebMessageDelivery{text.get<std::string>(), {}};
}

}  // namespace tessaryn::fw

namespace tessaryn::fw::detail {

void receive_page_message(const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& window,
                          PageMessage message, const std::shared_ptr<PageReply>& reply) {
  TESSARYN_ON_MAIN_THREAD();
  auto refuse = [&](std::string_view text) { PageReply::settle(reply, false, base::json_string_literal(text)); };
  auto decoded = decode_bridge_message(std::move(message.text));
  if (!decoded) {
    refuse(kMalformedMessageText);
    return;
  }
  if (!message.main_frame) {
    refuse(kNotTopFrameText);
    return;
  }
  if (std::holds_alternative<BridgeOpen>(*decoded)) {
    // A document of the top frame started: from now on only its calls are heard.
    std::array<std::byte, 16> random{};
    if (auto made = os::system_random(random); !made) {
      window->bridge_secret.clear();
      refuse(kNoSecretText);
      return;
    }
    window->bridge_secret = base::hex_lower(random);
    PageReply::settle(reply, true, base::json_string_literal(window->bridge_secret));
    return;
  }
  auto& call = std::get<BridgeCall>(*decoded);
  if (window->committed.url() != message.committed_url) window->committed.commit(message.committed_url);
  if (auto heard = check_bridge_call(call, window->bridge_secret, window->committed); !heard) {
    // A document that is no longer shown, or one the window is leaving.
    refuse(heard.error() == BridgeRefusal::OtherDocument ? acl_refusal(call.key) : std::string(kNotTopFrameText));
    return;
  }
  std::erase_if(window->in_flight, [](const auto& held) {
    auto kept = held.lock();
    return !kept || kept->settled();
  });
  window->in_flight.push_back(reply);
  route_invoke(app, window, std::move(call.key), std::move(call.args_json), call.raw_payload,
               std::move(message.committed_url),
               [reply](bool ok, std::string json) { PageReply::settle(reply, ok, std::move(json)); });
}

std::size_t fail_page_calls(WindowCore& window, std::string_view text) {
  TESSARYN_ON_MAIN_THREAD();
  // The page that made these calls is gone (with its process or with its
  // window): each is answered now, and an answer that comes later finds it
  // settled. The document that comes next is given a secret of its own.
  window.bridge_secret.clear();
  std::size_t failed = 0;
  for (auto& held : std::exchange(window.in_flight, {})) {
    if (auto call = held.lock(); call && !call->settled()) {
      PageReply::settle(call, false, base::json_string_literal(text));
      ++failed;
    }
  }
  return failed;
}

}  // namespace tessaryn::fw::detail
