// Deep links on arbitrary text: what is accepted, and that the page it leads
// to stays on the site's origin.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url.h"
#include "fuzz_check.h"
#include "shell/deep_links.h"

namespace {

using tessaryn::base::Url;
namespace shell = tessaryn::shell;

// The first match wins when a name repeats. An absent name gives nullopt, which differs from a
// name present with an empty value.
std::optional<std::string> first_value(const Url& url, std::string_view key) {
  for (auto& [name, value] : url.query_pairs()) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// Holds for any accepted link: the target keeps the site's origin, carries no credentials, and its
// href parses back to the same href.
void check_target(const shell::DeepLink& link, const Url& site) {
  const Url target = shell::deep_link_target(link, site);
  FUZZ_CHECK(tessaryn::base::same_origin(target, site));
  FUZZ_CHECK(target.username().empty() && target.password().empty());
  auto again = Url::parse(target.href());
  FUZZ_CHECK(again.has_value() && again->href() == target.href());
  if (link.kind == shell::DeepLink::Kind::SignIn) {
    FUZZ_CHECK(target.path() == shell::DESKTOP_CONSUME_PATH);
    // An optional equals a string only when it holds one, so a missing token fails here as well.
    FUZZ_CHECK(first_value(target, "token") == link.value);
    FUZZ_CHECK(first_value(target, "return") == std::string(shell::CONSUME_RETURN_TARGET));
    FUZZ_CHECK(!target.fragment().has_value());
  } else {
    FUZZ_CHECK(target.path().starts_with('/'));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  const auto link = shell::parse_deep_link(text);
  if (!link) return 0;

  // The prefix is compared on a trimmed, lower-cased copy, so outer white space or capitals in an
  // accepted link do not trip the check.
  const std::string lower = tessaryn::base::ascii_lower(tessaryn::base::trim_unicode_whitespace(text));
  if (link->kind == shell::DeepLink::Kind::SignIn) {
    FUZZ_CHECK(lower.starts_with(shell::AUTH_LINK_PREFIX));
  } else {
    FUZZ_CHECK(lower.starts_with(shell::NAV_LINK_PREFIX));
    const std::string& to = link->value;
    // A value such as "//host/x" would resolve to another host, so one leading slash is required
    // and two are refused.
    FUZZ_CHECK(to.starts_with('/') && !to.starts_with("//"));
    FUZZ_CHECK(to.find("://") == std::string::npos);
    FUZZ_CHECK(to.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(to.size() <= shell::NAV_TARGET_MAX_BYTES);
  }
  // The second site has a port, path and query: the port must survive in the target's origin,
  // while a sign-in target must not pick up "/mdt".
  for (const char* site : {"https://tessaryn.test", "http://localhost:3000/mdt?x=1"}) {
    check_target(*link, *Url::parse(site));
  }
  return 0;
}
