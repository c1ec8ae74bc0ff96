// URL patterns in the constructor-string form that the access tables use:
//   scheme "://" host [":" port] [path] ["?" query] ["#" fragment]
// The host is exact text or holds "*" wildcards ("*.example.com"); the port is
// digits or "*"; path, query and fragment are text with "*" wildcards. A "*"
// matches any run of characters, the empty one included. Components a pattern
// leaves out match as the URL Pattern standard says for a constructor string
// without a base URL: user name, password, path (at the end of the text), query
// and fragment match anything; a pattern that names a host and no port matches
// only the scheme's default port (or no port). Group, regular-expression and
// named-parameter syntax is not supported and fails to parse.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/url.h"
#include "framework/access/label_pattern.h"

namespace tessaryn::fw {

class UrlPattern {
 public:
  enum Component : std::size_t { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, kComponents };

  static std::expected<UrlPattern, std::string> parse(std::string_view text);

  // A pattern of a remote grant context: as parse, then any query and any
  // fragment when the text gives none or an empty one, and any path when it
  // gives none, an empty one or exactly "/".
  static std::expected<UrlPattern, std::string> parse_remote(std::string_view text);

  bool test(const base::Url& url) const;
  bool test(std::string_view url) const;  // false when the text is not a URL

  const std::string& source() const { return source_; }
  // The canonical pattern of one component (for diagnostics and tests).
  const std::string& component(Component c) const { return parts_[c].source(); }

  friend bool operator==(const UrlPattern& a, const UrlPattern& b) { return a.source_ == b.source_; }

 private:
  UrlPattern() = default;
  static std::expected<UrlPattern, std::string> build(std::string_view text, bool remote);

  std::string source_;
  std::array<LabelPattern, kComponents> parts_;
};

}  // namespace tessaryn::fw
