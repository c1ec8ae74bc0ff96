// URL parsing, the path/query/fragment setters and form-urlencoded decoding on
// arbitrary bytes. The input is cut at '\n' (which the parser drops anyway):
// the URL, then the texts handed to set_path, set_query (a lone DEL byte
// removes the query) and set_fragment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz_check.h"

namespace {

using tessaryn::base::Url;
using tessaryn::fuzz::is_valid_utf8;

// What percent_encode_unreserved may leave bare; check_form_encoding demands a %XX escape for
// everything else.
bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Serialising and parsing again gives the same URL, and what it serialises to
// is printable ASCII.
void check_url(const Url& url) {
  // A byte of 0x80 or more fails either way: it is negative where char is signed and above 0x7E
  // where it is not.
  for (char c : url.href()) FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
  auto again = Url::parse(url.href());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == url.href());
  // Equal text does not prove equal parts: a raw '?' left in a path would print the same but read
  // back as the start of a query.
  FUZZ_CHECK(again->scheme() == url.scheme());
  FUZZ_CHECK(again->host() == url.host());
  FUZZ_CHECK(again->port() == url.port());
  FUZZ_CHECK(again->path() == url.path());
  FUZZ_CHECK(again->query() == url.query());
  FUZZ_CHECK(again->fragment() == url.fragment());

  for (char c : url.scheme()) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  // A port equal to the scheme's default has to be dropped, so that one origin has one spelling:
  // 443 on https must leave port() empty.
  if (url.port()) FUZZ_CHECK(url.port() != tessaryn::base::default_port(url.scheme()));
  FUZZ_CHECK(tessaryn::base::same_origin(url, *again));

  const std::string origin = url.origin();
  if (url.is_special() && url.scheme() != "file") {
    std::string expected = std::string(url.scheme()) + "://" + std::string(url.host().value_or(""));
    if (url.port()) expected += ":" + std::to_string(*url.port());
    FUZZ_CHECK(origin == expected);
  }
  for (const auto& [name, value] : url.query_pairs()) {
    FUZZ_CHECK(is_valid_utf8(name));
    FUZZ_CHECK(is_valid_utf8(value));
  }
}

void check_form_encoding(std::string_view text) {
  const std::string encoded = tessaryn::base::percent_encode_unreserved(text);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      // Both hex digits have to lie inside the text: for a text of just "%4", i + 2 equals the
      // size and the check fails.
      FUZZ_CHECK(i + 2 < encoded.size());
      for (char h : encoded.substr(i + 1, 2)) FUZZ_CHECK((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'));
      i += 2;
    } else {
      FUZZ_CHECK(is_unreserved(encoded[i]));
    }
  }
  for (const auto& [name, value] : tessaryn::base::parse_form_urlencoded(text)) {
    FUZZ_CHECK(is_valid_utf8(name));
    FUZZ_CHECK(is_valid_utf8(value));
  }
  // Decoding must give valid UTF-8, so ill-formed bytes could not come back unchanged. The encoded
  // text holds no bare '&', '=' or '+', which is why exactly one pair must result.
  if (is_valid_utf8(text)) {
    const auto pairs = tessaryn::base::parse_form_urlencoded("k=" + encoded);
    FUZZ_CHECK(pairs.size() == 1);
    FUZZ_CHECK(pairs[0].first == "k");
    FUZZ_CHECK(pairs[0].second == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = tessaryn::fuzz::split_fields(tessaryn::fuzz::as_text(data, size), '\n', 4);
  for (std::string_view field : fields) check_form_encoding(field);

  auto parsed = Url::parse(fields[0]);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  // One URL takes all the setters in turn, so each check also covers what the earlier ones left
  // behind.
  Url url = *parsed;
  check_url(url);
  if (fields.size() > 1) {
    url.set_path(fields[1]);
    check_url(url);
  }
  if (fields.size() > 2) {
    if (fields[2] == "\x7f") {
      url.set_query(std::nullopt);
      FUZZ_CHECK(!url.query().has_value());
    } else {
      url.set_query(fields[2]);
    }
    check_url(url);
  }
  if (fields.size() > 3) {
    url.set_fragment(fields[3]);
    check_url(url);
  }
  return 0;
}
