/*
 * Turns a URL pattern's text into eight compiled globs, one for each URL component, and tests
 * parsed URLs against them. Building splits the text, fills in the components it leaves out,
 * brings the literal parts to the form the URL parser gives, and only then compiles. Matching is
 * plain text comparison, so that canonical form is what lets a literal equal the parsed URL's
 * component. Anything outside the supported syntax is refused with an error quoting the whole
 * pattern.
 */
#include "framework/access/url_pattern.h"

#include <charconv>
#include <optional>
#include <utility>

namespace tessaryn::fw {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::unexpected<std::string> unsupported(std::string_view what, std::string_view text) {
  return std::unexpected("unsupported " + std::string(what) + " in URL pattern \"" + std::string(text) + "\"");
}

// Literal characters that the URL parser leaves as they are in each component,
// so that a literal in the pattern compares equal to the parsed URL's text.
bool literal_ok(UrlPattern::Component c, char ch) {
  if (is_alpha(ch) || is_digit(ch)) return true;
  const std::string_view extra = [c]() -> std::string_view {
    switch (c) {
      case UrlPattern::Hostname:
        return "-._";
      case UrlPattern::Pathname:
        return "-._~!$&',;=@/";
      case UrlPattern::Search:
      case UrlPattern::Hash:
        return "-._~!$&,;=@/";
      default:
        return "";
    }
  }();
  return extra.find(ch) != std::string_view::npos;
}

// Returns the first character that is neither '*' nor an allowed literal, for the error text, or
// nothing when the whole component is acceptable. '?', '[' and '%' are in none of the allowed
// sets, so the glob compiler never meets its other special characters.
std::optional<std::string> check_component(UrlPattern::Component c, std::string_view text) {
  for (char ch : text) {
    if (ch != '*' && !literal_ok(c, ch)) return std::string(1, ch);
  }
  return std::nullopt;
}

// "/./" and "/../" would be resolved by the URL parser; keep them out.
bool has_dot_segment(std::string_view path) {
  // Comparing with plain dots is enough, because check_component has already refused '%' and with
  // it escaped forms such as "%2e". In "/a/.." the segments are "", "a" and "..", and the last one
  // is reported.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view text) { return build(text, false); }

std::expected<UrlPattern, std::string> UrlPattern::parse_remote(std::string_view text) { return build(text, true); }

std::expected<UrlPattern, std::string> UrlPattern::build(std::string_view text, bool remote) {
  // Scheme.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return unsupported("form (no scheme)", text);
  std::string protocol;
  for (std::size_t i = 0; i < colon; ++i) {
    const char ch = text[i];
    if (!(is_alpha(ch) || (i > 0 && (is_digit(ch) || ch == '-' || ch == '.')))) return unsupported("scheme", text);
    protocol += to_lower(ch);
  }
  // The colon was found inside the text, so colon + 1 is at most its size and substr cannot throw.
  // A remainder that is too short simply compares unequal.
  if (text.substr(colon + 1, 2) != "//") return unsupported("form (no authority)", text);

  // Authority: host and port, up to the path, query or fragment.
  std::size_t pos = colon + 3;
  const std::size_t auth_end = text.find_first_of("/?#", pos);
  const std::string_view authority = text.substr(pos, auth_end == std::string_view::npos ? text.npos : auth_end - pos);
  // With brackets refused, the first ':' left in the authority must start the port.
  if (authority.find_first_of("@[]") != std::string_view::npos) return unsupported("authority", text);
  const std::size_t port_colon = authority.find(':');
  std::string hostname(authority.substr(0, port_colon));
  std::optional<std::string> port;
  if (port_colon != std::string_view::npos) port = std::string(authority.substr(port_colon + 1));
  pos = auth_end == std::string_view::npos ? text.size() : auth_end;

  std::optional<std::string> pathname, search, hash;
  auto next_delim = [&](std::size_t from, std::string_view set) {
    const std::size_t p = text.find_first_of(set, from);
    return p == std::string_view::npos ? text.size() : p;
  };
  if (pos < text.size() && text[pos] == '/') {
    const std::size_t end = next_delim(pos, "?#");
    pathname = std::string(text.substr(pos, end - pos));
    pos = end;
  }
  if (pos < text.size() && text[pos] == '?') {
    // A '?' right after a wildcard would be a modifier, not the query.
    if (pos > 0 && text[pos - 1] == '*') return unsupported("modifier", text);
    const std::size_t end = next_delim(pos + 1, "#");
    search = std::string(text.substr(pos + 1, end - pos - 1));
    pos = end;
  }
  if (pos < text.size() && text[pos] == '#') {
    hash = std::string(text.substr(pos + 1));
    pos = text.size();
  }

  // Components the text leaves out.
  if (!port) port = "";
  if (!pathname && (search || hash)) pathname = is_special_scheme(protocol) ? "/" : "";
  if (!search && hash) search = "";
  if (remote) {
    if (!search || search->empty()) search = "*";
    if (!hash || hash->empty()) hash = "*";
    if (!pathname || pathname->empty() || *pathname == "/") pathname = "*";
  }

  // Canonical forms of the literal parts.
  if (auto bad = check_component(Hostname, hostname)) return unsupported("host character '" + *bad + "'", text);
  // A host with a wildcard is no valid URL host, so it cannot go through the parser and is only
  // lower-cased. Hosts of schemes that are not special keep their case, as the URL standard leaves
  // opaque hosts alone.
  if (hostname.find('*') == std::string::npos && is_special_scheme(protocol) && protocol != "file") {
    // A whole host in its parsed form ("127.1" is "127.0.0.1").
    auto parsed = base::Url::parse(protocol + "://" + hostname + "/");
    if (!parsed || !parsed->host()) return unsupported("host", text);
    hostname = std::string(*parsed->host());
  } else if (is_special_scheme(protocol)) {
    for (char& ch : hostname) ch = to_lower(ch);
  }
  if (*port != "*" && !port->empty()) {
    unsigned value = 0;
    const auto* first = port->data();
    const auto* last = first + port->size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc{} || end != last || value > 65535 || !is_digit(port->front())) return unsupported("port", text);
    const auto dflt = base::default_port(protocol);
    *port = (dflt && *dflt == value) ? std::string() : std::to_string(value);
  }
  for (auto [component, value] : {std::pair{Pathname, &pathname}, std::pair{Search, &search}, std::pair{Hash, &hash}}) {
    if (!*value) continue;
    if (auto bad = check_component(component, **value)) return unsupported("character '" + *bad + "'", text);
  }
  if (pathname && has_dot_segment(*pathname)) return unsupported("dot segment", text);

  UrlPattern out;
  out.source_ = std::string(text);
  // The order must be that of the Component enum, since parts_ is indexed by it, and test() lists
  // its values in the same order. User name and password cannot be written in a pattern, so they
  // are always "*".
  const std::array<std::string, kComponents> texts{
      protocol, "*", "*", hostname, *port, pathname.value_or("*"), search.value_or("*"), hash.value_or("*")};
  for (std::size_t i = 0; i < kComponents; ++i) {
    // Only literals and '*' remain, so the glob matcher matches exactly as the
    // standard's full wildcard does.
    auto compiled = LabelPattern::parse(texts[i]);
    if (!compiled) return unsupported("component", text);
    out.parts_[i] = std::move(*compiled);
  }
  return out;
}

bool UrlPattern::test(const base::Url& url) const {
  const auto port = url.port();
  const std::string port_text = port ? std::to_string(*port) : std::string();
  // An absent host, port, query or fragment is compared as empty text, so "*" accepts it and an
  // empty pattern accepts nothing else.
  const std::array<std::string_view, kComponents> values{
      url.scheme(),       url.username(),        url.password(),           url.host().value_or(""),
      port_text,          url.path(),            url.query().value_or(""), url.fragment().value_or("")};
  for (std::size_t i = 0; i < kComponents; ++i) {
    if (!parts_[i].matches(values[i])) return false;
  }
  return true;
}

bool UrlPattern::test(std::string_view url) const {
  const auto parsed = base::Url::parse(url);
  return parsed && test(*parsed);
}

}  // namespace tessaryn::fw
