// A WHATWG URL subset: absolute URLs with special and opaque schemes, host
// kinds, default ports dropped, dot segments, the path and query setters with
// their percent-encode sets, form-urlencoded query pairs, serialisation and
// origin.
//
// Not supported: relative references (there is no base URL) and
// international domain names. A special URL's host that holds a non-ASCII
// character (also percent-encoded) or a label in the "xn--" form is refused
// with "international domain names are not supported"; every other host is
// handled as the standard does. Ill-formed UTF-8 in the input is read as
// U+FFFD.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaryn::base {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

class Url {
 public:
  // Parses an absolute URL (no base). The error is a short display text:
  // "relative URL without a base", "empty host", "invalid port number",
  // "invalid IPv4 address", "invalid IPv6 address", "invalid domain character"
  // or "international domain names are not supported".
  static std::expected<Url, std::string> parse(std::string_view input);

  const std::string& href() const { return href_; }  // full serialisation
  std::string_view scheme() const;                    // lower case, without ':'
  std::string_view username() const;
  std::string_view password() const;
  std::optional<std::string_view> host() const;       // serialised host (IPv6 in brackets)
  HostKind host_kind() const { return host_kind_; }
  std::optional<std::uint16_t> port() const;          // none when absent or the default
  std::uint16_t port_or_default() const;              // 0 when the scheme has no default
  std::string_view path() const;                      // serialised path ("/a/b", or opaque text)
  std::optional<std::string_view> query() const;      // without '?'
  std::optional<std::string_view> fragment() const;   // without '#'
  bool is_special() const;
  bool has_opaque_path() const;

  // The origin's serialisation: "scheme://host[:port]" for special schemes
  // other than file, that of the wrapped http(s) URL for blob:, else "null".
  std::string origin() const;

  // Setters behave as the standard's pathname and search setters, except that
  // set_query(nullopt) removes the query. The input of set_query is the
  // query's text without a leading '?'.
  void set_path(std::string_view path);
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);

  // application/x-www-form-urlencoded pairs of the query (none counts as empty).
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  void rebuild();

  std::string href_;
  std::string scheme_, username_, password_;
  std::optional<std::string> host_;
  HostKind host_kind_ = HostKind::None;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_, fragment_;
};

// Same origin: scheme, host and port equal, the port counting as absent when
// it is not written or is the scheme's default.
bool same_origin(const Url& a, const Url& b);

// Default port of a special scheme, or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Decodes application/x-www-form-urlencoded text ('+' is a space, %XX escapes).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

// Every byte except A-Z, a-z, 0-9 and "-._~" becomes "%XX" (upper-case hex).
std::string percent_encode_unreserved(std::string_view text);

// The URL as logs and errors show it: its serialisation with the user
// information, the query and the fragment left out, which may carry sign-in
// codes and tokens.
std::string url_for_log(const Url& url);

}  // namespace tessaryn::base
