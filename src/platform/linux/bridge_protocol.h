// The page side of the bridge and the messages it exchanges with the native
// side. Pure text in, text out: no toolkit types, so it can be tested alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaryn::linux_backend {

// Name of the script message handler the bridge script posts to.
inline constexpr std::string_view kBridgeHandlerName = "tessarynBridge";

// The script injected first into every top-level document of a web view. It
// defines window.__TESSARYN_BRIDGE__.invoke(key, args) and the
// window.chrome.webview message target. `secret` is embedded in the script and
// must appear in every message; frames that never saw the script cannot know it.
std::string bridge_script(std::string_view secret);

// A page call decoded from the bridge's message text.
struct BridgeCall {
  std::string key;
  std::string args_json;  // the arguments as JSON text, or the bytes of a bytes payload
  bool raw_payload = false;
};

enum class BridgeRefusal { Malformed, WrongSecret };

// Decodes one message. A message without the right secret, or one that is not
// the bridge's JSON shape, is refused.
std::optional<BridgeCall> decode_bridge_message(std::string_view text, std::string_view secret,
                                                BridgeRefusal* why = nullptr);

// The text handed back to the page's promise: it resolves with the JSON value
// when `ok`, and rejects with the string's content (or the JSON text of any
// other value) otherwise. Text that is not JSON becomes a rejection.
std::string encode_bridge_reply(bool ok, std::string_view json);

// A script that delivers `text` as the data of a "message" event on the
// page's window.chrome.webview.
std::string web_message_script(std::string_view text);

// A fresh random secret (hex text).
std::string make_bridge_secret();

}  // namespace tessaryn::linux_backend
