// The navigation rules on arbitrary URLs: the input is the target, then
// optionally ('\n') the site's URL.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url.h"
#include "fuzz_check.h"
#include "site/navigation_rules.h"

namespace {

using tessaryn::base::Url;
namespace site = tessaryn::site;

bool is_web(const Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

// True for the parent itself or a subdomain of it. The character before the suffix must be a dot:
// for "a.example.com" and "example.com" that is index 13 - 11 - 1 = 1, a dot, while
// "badexample.com" has a "d" there and fails. The size test keeps the index from wrapping below
// zero.
bool ends_with_host(std::string_view host, std::string_view parent) {
  return host == parent || (host.size() > parent.size() && host.ends_with(parent) &&
                            host[host.size() - parent.size() - 1] == '.');
}

// The path a server reads: every %XX escape of a letter, digit or "-._~"
// replaced by its character.
std::string served_path(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path, so a cut-off escape such as "%4" at the end is copied
    // as it stands.
    if (path[i] == '%' && i + 2 < path.size()) {
      const std::string hex(path.substr(i + 1, 2));
      // Testing the digits first matters because std::stoi throws on "zz" and would accept a sign,
      // as in "+1".
      if (std::isxdigit(static_cast<unsigned char>(hex[0])) && std::isxdigit(static_cast<unsigned char>(hex[1]))) {
        const char c = static_cast<char>(std::stoi(hex, nullptr, 16));
        // "%61" becomes "a", but "%2F" stays escaped because a slash is not in the set. Output is
        // not decoded again: "%2561" comes out unchanged.
        if (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~").find(c) != std::string_view::npos) {
          out += c;
          // Together with the loop's own increment this steps over all three characters of the
          // escape.
          i += 2;
          continue;
        }
      }
    }
    out += path[i];
  }
  return out;
}

// The log form must drop credentials, query and fragment and keep every other part. It is parsed
// again so that each part is compared separately rather than by searching the text.
void check_log_form(const Url& target) {
  const std::string logged = tessaryn::base::url_for_log(target);
  auto parsed = Url::parse(logged);
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK(parsed->username().empty() && parsed->password().empty());
  FUZZ_CHECK(!parsed->query().has_value() && !parsed->fragment().has_value());
  FUZZ_CHECK(parsed->scheme() == target.scheme());
  FUZZ_CHECK(parsed->host() == target.host());
  FUZZ_CHECK(parsed->port() == target.port());
  FUZZ_CHECK(parsed->path() == target.path());
  // With nothing to drop, the log form must equal the full URL. The query and fragment are tested
  // for presence, not for being empty.
  if (target.username().empty() && target.password().empty() && !target.query() && !target.fragment()) {
    FUZZ_CHECK(logged == target.href());
  }
}

// The branches run from the scheme to the origin to the path, so each one relies on the earlier
// ones having been ruled out.
void check_rules(const Url& target, const Url& site) {
  const bool site_allowed = site::is_allowed_site_url(target, site);
  const bool device_allowed = site::is_allowed_mdt_device_url(target, site);
  const bool external = site::is_allowed_external_host(target);

  if (external) {
    // A target without a host becomes an empty string, which matches no non-empty parent host.
    const std::string host = tessaryn::base::ascii_lower(target.host().value_or(""));
    FUZZ_CHECK(ends_with_host(host, site::discord_host()) || ends_with_host(host, site::discord_cdn_host()) ||
               ends_with_host(host, site::roblox_host()));
  }
  if (target.scheme() == "about") {
    FUZZ_CHECK(site_allowed && device_allowed);
  } else if (!is_web(target)) {
    FUZZ_CHECK(!site_allowed && !device_allowed);
  } else if (!tessaryn::base::same_origin(target, site)) {
    // Off the site's origin, the external host list alone decides, and both rules must agree with
    // it.
    FUZZ_CHECK(site_allowed == external && device_allowed == external);
  } else if (site_allowed) {
    const std::string_view path = target.path();
    FUZZ_CHECK(!path.empty() && path != "/");
    FUZZ_CHECK(!path.starts_with(site::REFUSED_SITE_PREFIX));
    // The prefix is tested on the decoded path too. If the refused prefix were "/ab", "/%61b"
    // would pass the plain test yet reach the same place on the server.
    FUZZ_CHECK(!served_path(path).starts_with(site::REFUSED_SITE_PREFIX));
  }
  FUZZ_CHECK(site::new_window_filter(target) == tessaryn::fw::NewWindowResponse::Deny);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // With a limit of two, later newlines stay in the second field. There is at least one field even
  // for empty input, so fields[0] exists.
  const auto fields = tessaryn::fuzz::split_fields(tessaryn::fuzz::as_text(data, size), '\n', 2);
  const auto target = Url::parse(fields[0]);
  if (!target) return 0;
  check_log_form(*target);
  Url site = *Url::parse("https://tessaryn.test");
  if (fields.size() > 1) {
    // A second field that does not parse or is not http(s) leaves the default site in place, so
    // check_rules gets a web site URL either way.
    if (auto given = Url::parse(fields[1]); given && is_web(*given)) site = std::move(*given);
  }
  check_rules(*target, site);
  return 0;
}
