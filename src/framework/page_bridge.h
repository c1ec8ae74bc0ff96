// The page side of the bridge and the messages it exchanges with the native
// side, the same on every engine. Pure text in, text out: no toolkit types,
// so it can be tested alone.
//
// Two scripts run in every top-level document, before the page's own:
// - the page script, in the page's world: window.__TESSARYN_BRIDGE__.invoke
//   and window.chrome.webview. It holds nothing secret; it hands each call
//   to the bridge world as a DOM event on the window and takes the answer
//   back the same way.
// - the bridge script, in the script world the backend's transport names
//   (one no page script and no frame can reach, where the engine has one):
//   the only holder of the transport. At document start it tells the native
//   side (an "open" message with the document's URL) and takes the
//   document's secret from the answer; every call it forwards carries both.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/url.h"
#include "framework/backend.h"

namespace tessaryn::fw {

// The DOM events that carry a call to the bridge world and its answer back.
inline constexpr std::string_view kCallEventName = "tessaryn-bridge-call";
inline constexpr std::string_view kAnswerEventName = "tessaryn-bridge-answer";
// The most a message may hold besides a call's arguments.
inline constexpr std::size_t kMaxBridgeHeaderBytes = 1024 * 1024;

std::string page_bridge_script();
// The bridge script over `transport` (see PageTransport in backend.h).
std::string world_bridge_script(const PageTransport& transport);

// A document of the top frame started; the answer is its secret.
struct BridgeOpen {
  std::string url;  // the document's URL at its start
};

// A page call: the document it came from (secret and URL at its start), the
// command key, and the arguments as JSON text (the bytes of a bytes payload).
struct BridgeCall {
  std::string secret;
  std::string url;
  std::string key;
  std::string args_json;
  bool raw_payload = false;
};

using BridgeMessage = std::variant<BridgeOpen, BridgeCall>;

enum class BridgeRefusal {
  Malformed,      // not a message of the bridge script
  WrongSecret,    // not from the document the window shows now
  OtherDocument,  // from a document of another origin than the committed one
};

// Decodes one message of the bridge script, at most kMaxBridgeHeaderBytes
// besides a call's arguments. A document's start is "open\n<url>";
// a call is "call <secret> <0|1>\n<url>\n<arguments>\n<key>", the secret in
// lower-case hex, 1 for a bytes payload, the arguments' text on one line
// (JSON text never breaks one) and handed on unparsed, the key last so that
// it may hold anything. A bytes payload (a JSON array of byte values) becomes
// the bytes; one longer than a call's arguments may be is handed on as text,
// which the framework refuses. URL and key are well-formed UTF-8.
std::expected<BridgeMessage, BridgeRefusal> decode_bridge_message(std::string text);

// The document the main frame committed last. Its URL is read once per
// commit, and the document URL calls last came from with the same origin is
// kept, so the calls of one document are judged without reading a URL again.
class CommittedPage {
 public:
  void commit(std::string url);
  const std::string& url() const { return url_; }
  // Whether a document that started at `document_url` has the committed origin.
  bool shares_origin(std::string_view document_url);

 private:
  std::string url_;
  std::optional<base::Url> parsed_;
  std::string heard_;  // a document URL found to share it; empty when none yet
};

// Whether `call` is the shown document's: made by the document that
// was given `secret`, whose URL has the origin of the committed page.
std::expected<void, BridgeRefusal> check_bridge_call(const BridgeCall& call, std::string_view secret,
                                                     CommittedPage& committed);

// The text handed back to the page's promise: it resolves with the JSON value
// when `ok`, and rejects with the string's content (or the JSON text of any
// other value) otherwise. Text that is not JSON becomes a rejection.
std::string encode_bridge_reply(bool ok, std::string_view json);

// A script that delivers `text` as the data of a "message" event on the
// page's window.chrome.webview.
std::string web_message_script(std::string_view text);

// One script that delivers `text` as above and then runs `script` as its own
// top-level program, also when the delivery throws.
std::string web_message_then_script(std::string_view text, std::string_view script);

// What a script made by the two functions above delivers and runs after it,
// for a page model that runs no script; none for any other script.
struct WebMessageDelivery {
  std::string text;
  std::string script;  // empty: none
};
std::optional<WebMessageDelivery> read_web_message_script(std::string_view script);

// The texts a page's bridge call is refused or failed with.
inline constexpr std::string_view kNotTopFrameText = "bridge calls are accepted from the top-level document only";
inline constexpr std::string_view kMalformedMessageText = "the page bridge could not read the message";
inline constexpr std::string_view kNoSecretText = "the page bridge could not start: the system gave no random bytes";
inline constexpr std::string_view kDroppedCallText = "the call was dropped before it was answered";
inline constexpr std::string_view kProcessGoneText = "the web process ended before the call was answered";

}  // namespace tessaryn::fw
