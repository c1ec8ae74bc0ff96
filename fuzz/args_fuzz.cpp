// The command argument readers over arbitrary JSON arguments. The readers
// only look at the call's arguments, so the call needs no window or program.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "framework/bridge.h"
#include "fuzz_check.h"

namespace {

namespace fw = tessaryn::fw;
using nlohmann::json;

// Goes into the call and into the prefix check_error expects, so both sides agree on the name.
constexpr std::string_view kCommand = "fuzz_command";

// The call as the router makes it from a page's text.
fw::Invoke make_call(std::string_view text, bool raw) {
  // Text that cannot be read still gives a call: the error travels inside it, and check_key then
  // expects every reader to fail.
  fw::CallArgs args = fw::read_call_args(text, raw);
  return fw::Invoke(std::string(kCommand), std::move(args.value), raw, fw::WebviewWindow(nullptr), fw::PageOrigin{},
                    nullptr, std::move(args.error));
}

// Checks only the fixed start of the message: a failure on key "url" must begin "invalid args
// `url` for command `fuzz_command`: ", and the reason after it is left open. A success passes
// unchecked.
template <class T>
void check_error(const fw::Result<T>& result, std::string_view key) {
  if (result) return;
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(kCommand) + "`: ";
  FUZZ_CHECK(result.error().text.starts_with(prefix));
}

// Works out from call.args() what each reader should answer, then compares. The readers run on one
// shared call, so the one that moves the value out comes last.
void check_key(fw::Invoke& call, const std::string& key) {
  const json& args = call.args();
  const json* found = nullptr;
  // found stays null for a raw payload, a read error, arguments that are not an object, or an
  // absent key.
  if (!call.raw_payload() && !call.args_error() && args.is_object()) {
    if (auto it = args.find(key); it != args.end()) found = &*it;
  }
  // Separates "no value" from "could not read". With {"url":null} the plain text reader must fail
  // while the optional one succeeds empty; with a read error both must fail. With {"url":5} both
  // text readers fail and both number readers succeed.
  const bool readable = !call.raw_payload() && !call.args_error();
  const bool none = !found || found->is_null();

  const auto text = fw::take_text_arg(call, key);
  check_error(text, key);
  FUZZ_CHECK(text.has_value() == (found && found->is_string()));
  if (text) FUZZ_CHECK(*text == found->get<std::string>());

  const auto optional_text = fw::take_optional_text_arg(call, key);
  check_error(optional_text, key);
  FUZZ_CHECK(optional_text.has_value() == (readable && (none || found->is_string())));
  if (optional_text) FUZZ_CHECK(optional_text->has_value() == !none);

  const auto number = fw::take_number_arg(call, key);
  check_error(number, key);
  FUZZ_CHECK(number.has_value() == (found && found->is_number()));

  const auto optional_number = fw::take_optional_number_arg(call, key);
  check_error(optional_number, key);
  FUZZ_CHECK(optional_number.has_value() == (readable && (none || found->is_number())));

  const auto optional_bool = fw::take_optional_bool_arg(call, key);
  check_error(optional_bool, key);
  FUZZ_CHECK(optional_bool.has_value() == (readable && (none || found->is_boolean())));
  if (optional_bool && *optional_bool) FUZZ_CHECK(**optional_bool == found->get<bool>());

  // Taking moves the value out of the call; what a command does with it
  // (copy, print) must hold at any size the reader let through.
  const std::optional<json> expected = found ? std::optional<json>(*found) : std::nullopt;
  // found points into the call's own arguments, so the comparison uses the copy made beforehand. A
  // JSON null counts as present here and must be returned.
  const auto any = fw::take_json_arg(call, key);
  check_error(any, key);
  FUZZ_CHECK(any.has_value() == expected.has_value());
  if (!any) return;
  FUZZ_CHECK(*any == *expected);
  const json copy = *any;
  // The replace handler keeps dump from throwing on strings that are not valid UTF-8.
  FUZZ_CHECK(copy.dump(-1, ' ', false, json::error_handler_t::replace) ==
             expected->dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  // The fixed names exercise absent keys too. One that the input also contains is checked twice;
  // check_key looks the value up afresh, so the second pass expects whatever the first left
  // behind.
  std::vector<std::string> keys = {"url", "label", "", "value"};
  if (auto args = tessaryn::base::parse_json_strict(text, fw::kCallArgsLimits); args && args->is_object()) {
    for (const auto& [name, value] : args->items()) keys.push_back(name);
  }
  // Each mode needs its own call, since checking moves values out.
  for (bool raw : {false, true}) {
    fw::Invoke call = make_call(text, raw);
    for (const std::string& key : keys) check_key(call, key);
  }
  return 0;
}
