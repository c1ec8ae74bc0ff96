// The single-instance message body a later copy sends, on arbitrary bytes:
// what is accepted reads back the same once encoded again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/single_instance.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace si = tessaryn::fw::detail;
  const std::string_view body = tessaryn::fuzz::as_text(data, size);
  auto message = si::decode_hand_off_body(body);
  if (!message) return 0;
  FUZZ_CHECK(tessaryn::fuzz::is_valid_utf8(message->cwd));
  for (const auto& arg : message->args) FUZZ_CHECK(tessaryn::fuzz::is_valid_utf8(arg));
  auto again = si::decode_hand_off_body(si::encode_hand_off_body(*message));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->args == message->args && again->cwd == message->cwd);
  return 0;
}
