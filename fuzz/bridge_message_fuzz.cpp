// The page bridge's message decoding, checking, argument reading and reply
// encoding on arbitrary text, along the program's own path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "framework/bridge.h"
#include "framework/page_bridge.h"
#include "fuzz_check.h"

namespace {

namespace bridge = tessaryn::fw;
namespace fw = tessaryn::fw;
using nlohmann::json;

constexpr std::string_view kSecret = "5e3c1a9f0b7d4e26";
constexpr std::string_view kCommitted = "http://127.0.0.1:8080/mdt";

// What the program does with a message: decode it, check it against the shown
// document, read the arguments within the framework's limits, take them out
// of the call (a command may keep, copy and print what it takes).
void check_decode(std::string_view text) {
  auto message = bridge::decode_bridge_message(std::string(text));
  if (!message) {
    FUZZ_CHECK(message.error() == bridge::BridgeRefusal::Malformed);
    return;
  }
  if (auto* open = std::get_if<bridge::BridgeOpen>(&*message)) {
    FUZZ_CHECK(text == "open\n" + open->url);
    return;
  }
  // The message is the call's parts in their lines; a bytes payload was a
  // JSON array of byte values, any other arguments go on as they came.
  auto& call = std::get<bridge::BridgeCall>(*message);
  const std::string head = "call " + call.secret + " ";
  FUZZ_CHECK(text.starts_with(head) && text.ends_with("\n" + call.key));
  const std::string_view rest = text.substr(head.size());
  FUZZ_CHECK(rest.starts_with(std::string(1, rest[0]) + "\n" + call.url + "\n"));
  const std::string_view sent = rest.substr(call.url.size() + 3, rest.size() - call.url.size() - 4 - call.key.size());
  if (call.raw_payload) {
    FUZZ_CHECK(rest[0] == '1' && sent.front() == '[' && call.args_json.size() <= sent.size());
  } else {
    FUZZ_CHECK(sent == call.args_json);
  }
  // One committed page judges every input, as it judges every call of a
  // document; what it keeps must never change its answer.
  static bridge::CommittedPage committed = [] {
    bridge::CommittedPage page;
    page.commit(std::string(kCommitted));
    return page;
  }();
  bridge::CommittedPage fresh;
  fresh.commit(std::string(kCommitted));
  const auto heard = bridge::check_bridge_call(call, kSecret, committed);
  FUZZ_CHECK(heard.has_value() == bridge::check_bridge_call(call, kSecret, fresh).has_value());
  if (heard) {
    FUZZ_CHECK(call.secret == kSecret);
  } else {
    FUZZ_CHECK(heard.error() != bridge::BridgeRefusal::Malformed);
  }
  fw::CallArgs args = fw::read_call_args(call.args_json, call.raw_payload);
  FUZZ_CHECK(args.error.has_value() != (call.raw_payload || call.args_json.empty() ||
                                        tessaryn::base::parse_json_strict(call.args_json, fw::kCallArgsLimits)));
  fw::Invoke invoke(call.key, std::move(args.value), call.raw_payload, fw::WebviewWindow(nullptr), fw::PageOrigin{},
                    nullptr, std::move(args.error));
  for (const char* key : {"payload", "url", ""}) {
    auto taken = fw::take_json_arg(invoke, key);
    if (!taken) {
      FUZZ_CHECK(taken.error().text.starts_with("invalid args `" + std::string(key) + "` for command `"));
      continue;
    }
    const json copy = *taken;
    FUZZ_CHECK(copy.dump(-1, ' ', false, json::error_handler_t::replace) ==
               taken->dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

void check_reply(bool ok, std::string_view text) {
  const json reply = json::parse(bridge::encode_bridge_reply(ok, text));
  FUZZ_CHECK(reply.is_object() && reply.at("ok").is_boolean());
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    FUZZ_CHECK(reply.at("ok") == false && reply.at("error").is_string());
  } else if (ok) {
    FUZZ_CHECK(reply.at("ok") == true && reply.at("value") == value);
  } else {
    FUZZ_CHECK(reply.at("ok") == false && reply.at("error").is_string());
    if (value.is_string()) FUZZ_CHECK(reply.at("error") == value);
  }
}

void check_web_message(std::string_view text) {
  constexpr std::string_view kHead = "(function(){var b=window.__TESSARYN_BRIDGE__;if(b)b._deliver(";
  constexpr std::string_view kTail = ");})();";
  const std::string script = bridge::web_message_script(text);
  FUZZ_CHECK(script.starts_with(kHead) && script.ends_with(kTail));
  const std::string_view literal =
      std::string_view(script).substr(kHead.size(), script.size() - kHead.size() - kTail.size());
  const json delivered = json::parse(literal);
  FUZZ_CHECK(delivered.is_string());
  FUZZ_CHECK(tessaryn::fuzz::is_valid_utf8(delivered.get<std::string>()));
  if (tessaryn::fuzz::is_valid_utf8(text)) FUZZ_CHECK(delivered == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  check_decode(text);
  check_reply(size % 2 == 0, text);
  check_web_message(text);
  return 0;
}
