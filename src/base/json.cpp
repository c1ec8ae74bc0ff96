/*
 * Parses JSON text strictly and renders JSON values, strings and doubles as text. The parse checks
 * the raw text first, then rewrites negative zeros, then runs the library's event parser into
 * BoundedDomReader, which builds the value, counts the nesting and keeps the error text. That
 * text, or the value, is returned in the expected. On the output side describe_json_value chooses
 * the wording by type and leans on format_double and json_string_literal for floats and strings.
 */
#include "base/json.h"

#include <array>
#include <charconv>
#include <vector>

namespace tessaryn::base {

std::string json_string_literal(std::string_view text) {
  // The replace handler matters: by default dump throws on ill-formed UTF-8. The false keeps
  // non-ASCII text as it is instead of escaping it.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The value must be finite, as the code relies on finding an 'e'. 1234.5 arrives as "1.2345e+03":
// digits "12345", point 4, result "1234.5".
std::string format_double(double value) {
  // The shortest round-trip digits, from the scientific form "d.ddde±x",
  // written out in plain decimal with zeros for the missing places.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";  // not reachable for a finite double
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // from_chars takes a minus sign but not a plus, so a '+' is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);

  std::string out;
  // The sign goes out first and leaves the digits bare, so "-0e+00" becomes "-0.0".
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Value = 0.digits * 10^(exponent + 1): `point` digits stand before the decimal point.
  const int point = exponent + 1;
  // 0.05 arrives as "5e-02": point is -1, so one zero goes between "0." and the digit.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    // 2000 arrives as "2e+03": one digit with point 4, so three zeros are added and then ".0".
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_json_value(const Json& value, std::string_view null_text) {
  switch (value.type()) {
    case Json::value_t::null:
      return std::string(null_text);
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // The library stores integers above the signed 64-bit maximum as unsigned; reading them as
    // int64_t would print them negative.
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_double(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + json_string_literal(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unknown";
}

namespace {

// Offsets of the number tokens written "-0" (no fraction, no exponent),
// found outside string literals.
std::vector<std::size_t> negative_zero_tokens(std::string_view text) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Strings are skipped whole, so a "-0" inside one is left alone. An unclosed string simply
    // runs to the end and is left to the parser to refuse.
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        if (text[i] == '\\') ++i;
      }
    } else if (text[i] == '-' && i + 1 < text.size() && text[i + 1] == '0') {
      // The end of the text counts as a space, so a bare "-0" is found too.
      const char next = i + 2 < text.size() ? text[i + 2] : ' ';
      if (next != '.' && next != 'e' && next != 'E' && !(next >= '0' && next <= '9')) found.push_back(i);
    }
  }
  return found;
}

std::string without_exception_prefix(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (what.starts_with("[json.exception.")) {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Builds the value as the library's own reader does, but refuses to open
// an array or object deeper than the limit.
class BoundedDomReader : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  // The false turns off exceptions in the base class, so errors come back as a false result and
  // the text in error().
  BoundedDomReader(Json& result, std::size_t max_depth)
      : json_sax_dom_parser(result, false), max_depth_(max_depth) {}

  // These hide the base's methods rather than override them; the parser is a template on the
  // reader's type and so calls these. Returning false stops the parse before the container is
  // created.
  bool start_object(std::size_t elements) { return enter() && json_sax_dom_parser::start_object(elements); }
  bool start_array(std::size_t elements) { return enter() && json_sax_dom_parser::start_array(elements); }
  bool end_object() {
    // Leaving a container gives its level back, so siblings do not add up: "[[],[]]" reaches depth
    // 2, not 3.
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    if (error_.empty()) error_ = without_exception_prefix(e.what());
    return json_sax_dom_parser::parse_error(at, token, e);
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    // With a limit of 2, "[[1]]" passes and "[[[1]]]" stops at its third bracket.
    if (++depth_ <= max_depth_) return true;
    error_ = "parse error: arrays and objects nest deeper than " + std::to_string(max_depth_) + " levels";
    return false;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text, JsonLimits limits) {
  // Checked first, so an oversized text costs no scan at all.
  if (text.size() > limits.max_bytes) {
    return std::unexpected("parse error: text of " + std::to_string(text.size()) + " bytes is longer than " +
                           std::to_string(limits.max_bytes));
  }
  if (text.find('\0') != std::string_view::npos) {
    // The library stops reading at a NUL byte; JSON text never holds one.
    return std::unexpected("parse error: unexpected NUL byte");
  }
  // The library would skip this mark without complaint.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("parse error at line 1, column 1: unexpected byte-order mark");
  }
  std::string rewritten;
  if (const auto zeros = negative_zero_tokens(text); !zeros.empty()) {
    // The library reads "-0" as the integer 0; the text says a negative zero.
    std::size_t from = 0;
    for (std::size_t at : zeros) {
      // For "[-0, 1]" the offset is 1: "[-0" is copied, ".0" added, and ", 1]" follows after the
      // loop, giving "[-0.0, 1]".
      rewritten.append(text.substr(from, at + 2 - from));
      rewritten += ".0";
      from = at + 2;
    }
    rewritten.append(text.substr(from));
    // From here the view points into `rewritten`, which is declared outside this block because it
    // has to outlive the parse.
    text = rewritten;
  }
  Json result;
  BoundedDomReader reader(result, limits.max_depth);
  // The true demands that the whole text is consumed; the false makes comments an error.
  if (!Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true, false) ||
      result.is_discarded()) {
    return std::unexpected(reader.error().empty() ? std::string("parse error") : reader.error());
  }
  return result;
}

}  // namespace tessaryn::base
