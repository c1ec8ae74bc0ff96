// The page bridge's message decoding and reply encoding on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "platform/linux/bridge_protocol.h"

namespace {

namespace bridge = tessaryn::linux_backend;
using nlohmann::json;

constexpr std::string_view kSecret = "5e3c1a9f0b7d4e26";

void check_decode(std::string_view text) {
  bridge::BridgeRefusal why{};
  const auto call = bridge::decode_bridge_message(text, kSecret, &why);
  if (!call) {
    FUZZ_CHECK(why == bridge::BridgeRefusal::Malformed || why == bridge::BridgeRefusal::WrongSecret);
    FUZZ_CHECK(!bridge::decode_bridge_message(text, kSecret).has_value());
    return;
  }
  FUZZ_CHECK(!bridge::decode_bridge_message(text, "another secret").has_value());
  FUZZ_CHECK(!bridge::decode_bridge_message(text, "").has_value());
  const json message = json::parse(text);
  FUZZ_CHECK(message.at("secret") == kSecret);
  FUZZ_CHECK(message.at("key") == call->key);
  FUZZ_CHECK(call->raw_payload == message.value("raw", false));
  if (!call->raw_payload) {
    FUZZ_CHECK(message.at("args") == call->args_json);
  } else {
    const json bytes = json::parse(message.at("args").get<std::string>());
    FUZZ_CHECK(bytes.size() == call->args_json.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      FUZZ_CHECK(bytes[i].get<std::uint64_t>() == static_cast<unsigned char>(call->args_json[i]));
    }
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
