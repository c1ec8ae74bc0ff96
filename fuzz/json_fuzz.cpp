// The strict JSON parse, value descriptions, string literals and the shortest
// double form on arbitrary bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_check.h"

namespace {

using tessaryn::base::Json;

// Holds the printed form to three rules: it has a decimal point, has no exponent, and reads back
// to the identical double. Called for raw input bytes and for a parsed top-level float.
void check_double(double value) {
  // Infinities and NaN have no JSON number form, so the rules below do not apply to them.
  if (!std::isfinite(value)) return;
  const std::string text = tessaryn::base::format_double(value);
  // A whole value needs the point as well: 1 may not print as a bare "1", which would read as an
  // integer.
  FUZZ_CHECK(text.find('.') != std::string::npos);
  FUZZ_CHECK(text.find_first_of("eE") == std::string::npos);
  const double back = std::strtod(text.c_str(), nullptr);
  // Comparing bytes instead of using == tells -0.0 from 0.0, so a lost minus sign fails here.
  FUZZ_CHECK(std::memcmp(&back, &value, sizeof value) == 0);
  FUZZ_CHECK(tessaryn::base::describe_json_value(Json(value)) == "floating point `" + text + "`");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);

  // Any text becomes a literal that reads back as its lossy UTF-8 form.
  const std::string literal = tessaryn::base::json_string_literal(text);
  const auto read_back = tessaryn::base::parse_json_strict(literal);
  FUZZ_CHECK(read_back.has_value() && read_back->is_string());
  FUZZ_CHECK(read_back->get<std::string>() == tessaryn::base::utf8_lossy(text));

  if (size >= sizeof(double)) {
    // The first eight bytes are taken as a bit pattern, which reaches doubles that mutated text
    // would seldom spell. The copy avoids a misaligned read of data.
    double value;
    std::memcpy(&value, data, sizeof value);
    check_double(value);
  }

  const auto parsed = tessaryn::base::parse_json_strict(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  // Acceptance by the strict parser implies that the whole input, not just its strings, is valid
  // UTF-8 with no NUL byte.
  FUZZ_CHECK(text.find('\0') == std::string::npos);
  FUZZ_CHECK(tessaryn::fuzz::is_valid_utf8(text));
  const Json& value = *parsed;
  // The second argument is the wording expected back for null; the other kinds checked below have
  // fixed wording of their own.
  const std::string description = tessaryn::base::describe_json_value(value, "nothing");
  if (value.is_null()) FUZZ_CHECK(description == "nothing");
  if (value.is_array()) FUZZ_CHECK(description == "sequence");
  if (value.is_object()) FUZZ_CHECK(description == "map");
  if (value.is_string()) FUZZ_CHECK(description == "string " + tessaryn::base::json_string_literal(value.get<std::string>()));
  if (value.is_number_float()) check_double(value.get<double>());

  // What dump() writes must pass the same strict parser and compare equal to the first value.
  const auto again = tessaryn::base::parse_json_strict(value.dump());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == value);
  return 0;
}
