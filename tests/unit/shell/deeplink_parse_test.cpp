// Recognising sign-in and navigation links, and the site page each leads to.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/deep_links.h"

namespace tessaryn::shell {
namespace {

// The return path is itself a URL with a query. Its `?`, `=` and `&` are escaped so that all of it
// stays one value of the `return` parameter; a bare `&` would split off `shell` as a parameter of
// the consume page.
constexpr std::string_view kEncodedReturn = "%2Fselect-department%3Freturn%3D%2Fmdt%26shell%3Ddesktop";

// The site address has a path and a query of its own, so a target that carried either of them over
// would not match.
base::Url site() { return *base::Url::parse("https://site.example:8443/desktop-radio?from=setup"); }

// The href a text leads to, or none when it is not an accepted link.
std::optional<std::string> target_of(std::string_view text) {
  // Only parsing can refuse a text. Once a link is accepted, a target is always built from it.
  const auto link = parse_deep_link(text);
  if (!link) return std::nullopt;
  return deep_link_target(*link, site()).href();
}

// The token is passed in already encoded, so each row spells out the escaping it expects instead
// of repeating the code's own.
std::string consume(std::string_view encoded_token) {
  return "https://site.example:8443/api/auth/desktop/consume?token=" + std::string(encoded_token) + "&return=" +
         std::string(kEncodedReturn);
}

// Scheme and host match in any case, but the key `token` only in lower case. The value is decoded
// and then encoded again: `+` means a space and comes out as `%20`, while `%2B` is a real plus and
// stays `%2B`. An empty token is accepted, a missing one is not, and the first of two wins.
TEST(DeepLinkParse, SignInLinks) {
  struct Case {
    std::string text;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"tessaryn://auth?token=AbC123", consume("AbC123")},
      {"TESSARYN://AUTH?token=AbC123", consume("AbC123")},
      {"  \t tessaryn://auth?token=xY \n", consume("xY")},
      {"\u3000tessaryn://auth?token=xY\u2028", consume("xY")},
      {"tessaryn://auth?token=a+b", consume("a%20b")},
      {"tessaryn://auth?token=a%2Bb", consume("a%2Bb")},
      {"tessaryn://auth?token=-._~", consume("-._~")},
      {"tessaryn://auth?token=%C3%A9/=?&x=1", consume("%C3%A9%2F%3D%3F")},
      {"tessaryn://auth?token=", consume("")},
      {"tessaryn://auth?token", consume("")},
      {"tessaryn://auth?x=1&token=first&token=second", consume("first")},
      {"tessaryn://auth?Token=x", std::nullopt},
      {"tessaryn://auth?x=1", std::nullopt},
      {"tessaryn://auth?", std::nullopt},
      {"tessaryn://auth", std::nullopt},
      {"tessaryn://auth/?token=x", std::nullopt},
      {"tessaryn:auth?token=x", std::nullopt},
      {"https://site.example/auth?token=x", std::nullopt},
      {"/usr/bin/tessaryn", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(target_of(c.text), c.target) << c.text;
}

// The value is decoded, then trimmed, then checked. It must start with a single slash, hold no
// `://` anywhere, even in its query, and have no line break inside. The order matters: a trailing
// `%0A` is trimmed away and accepted, but the same byte in the middle is refused.
TEST(DeepLinkParse, NavigationLinks) {
  const std::string base = "https://site.example:8443";
  const std::string long_path = "/" + std::string(511, 'a');     // 512 bytes
  const std::string too_long = "/" + std::string(512, 'a');      // 513 bytes
  // The limit counts decoded bytes, not written length or characters. This text is 516 characters
  // as written and 1 + 509 + 2 = 512 bytes decoded, so it passes. One more `a` makes 513 bytes but
  // only 512 characters, and is refused.
  const std::string multibyte = "/" + std::string(509, 'a') + "%C3%A9";  // 512 bytes once decoded
  struct Case {
    std::string text;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"tessaryn://nav?to=/mdt", base + "/mdt"},
      {"Tessaryn://NAV?to=/mdt", base + "/mdt"},
      {"tessaryn://nav?to=%2Fmdt%3Ftab%3D1", base + "/mdt?tab=1"},
      {"tessaryn://nav?to=%2Fmdt%3F", base + "/mdt?"},
      {"tessaryn://nav?to=%20%2Fmdt%09", base + "/mdt"},
      {"tessaryn://nav?to=/a+b", base + "/a%20b"},
      {"tessaryn://nav?to=/", base + "/"},
      {"tessaryn://nav?to=/mdt&to=//evil.example", base + "/mdt"},
      {"tessaryn://nav?to=" + long_path, base + long_path},
      {"tessaryn://nav?to=" + multibyte, base + "/" + std::string(509, 'a') + "%C3%A9"},
      {"tessaryn://nav?to=" + too_long, std::nullopt},
      {"tessaryn://nav?to=" + multibyte + "a", std::nullopt},
      {"tessaryn://nav?to=//evil.example/mdt", std::nullopt},
      {"tessaryn://nav?to=/x%3Fnext%3Dhttps://evil.example", std::nullopt},
      {"tessaryn://nav?to=/mdt://x", std::nullopt},
      {"tessaryn://nav?to=mdt", std::nullopt},
      {"tessaryn://nav?to=https://evil.example/", std::nullopt},
      {"tessaryn://nav?to=", std::nullopt},
      {"tessaryn://nav?to=%20", std::nullopt},
      {"tessaryn://nav?to=/md%0At", std::nullopt},
      {"tessaryn://nav?to=/mdt%0A", base + "/mdt"},  // trimmed before the checks
      {"tessaryn://nav?to=/mdt%0Dx", std::nullopt},
      {"tessaryn://nav?To=/mdt", std::nullopt},
      {"tessaryn://nav/?to=/mdt", std::nullopt},
      {"tessaryn://navx?to=/mdt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(target_of(c.text), c.target) << c.text;
}

// User name and fragment come from the site address, while path and query come from the link
// alone.
TEST(DeepLinkParse, TargetsKeepTheSiteOriginWhateverTheValueHolds) {
  const base::Url with_fragment = *base::Url::parse("https://user@site.example/desktop-radio?keep=1#frag");
  const auto nav = parse_deep_link("tessaryn://nav?to=/mdt/x%3Fa%3D1");
  ASSERT_TRUE(nav);
  EXPECT_EQ(deep_link_target(*nav, with_fragment).href(), "https://user@site.example/mdt/x?a=1#frag");
  // A link without a query still removes the site's own `keep=1`.
  const auto bare = parse_deep_link("tessaryn://nav?to=/mdt");
  ASSERT_TRUE(bare);
  EXPECT_EQ(deep_link_target(*bare, with_fragment).href(), "https://user@site.example/mdt#frag");
  const auto sign_in = parse_deep_link("tessaryn://auth?token=t");
  ASSERT_TRUE(sign_in);
  EXPECT_EQ(deep_link_target(*sign_in, with_fragment).href(),
            "https://user@site.example/api/auth/desktop/consume?token=t&return=" + std::string(kEncodedReturn) +
                "#frag");
}

}  // namespace
}  // namespace tessaryn::shell
