// Label globs and URL patterns, and the grant decision on a small table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/access/grant_table.h"
#include "framework/access/label_pattern.h"
#include "framework/access/url_pattern.h"

namespace tessaryn::fw {
namespace {

// The tests go from the parts to the whole: label globs, then URL patterns, then an authority that
// combines both on a small table built by hand. The pattern tests are tables of input and expected
// verdict, and each row is parsed afresh and then matched. Parsing returns a value or an error, so
// a test checks the result before it uses the pattern, and the syntax tests expect the error.
TEST(LabelPattern, MatchesWholeLabelCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // In "a*b*c" against aXbYbZc the first star takes X and the second YbZ, so a star may run over a
  // later b. A question mark takes exactly one character, which is why gs-hud fails. A closing
  // bracket straight after "[" or "[!" is a member of the set and does not end it.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"main", "mai", false},
      {"main", "", false},
      {"", "", true},
      {"*", "", true},
      {"*-hud", "gps-hud", true},
      {"*-hud", "gps-hud-x", false},
      {"*hud*", "radio-presence-hud", true},
      {"g?s-hud", "gps-hud", true},
      {"g?s-hud", "gs-hud", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"[gm]ain", "main", true},
      {"[!gm]ain", "main", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "Bx", false},
      {"[]]", "]", true},
      {"[!]]", "x", true},
  };
  for (const Case& c : cases) {
    auto p = LabelPattern::parse(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " vs " << c.label;
  }
}

TEST(LabelPattern, RejectsBadSyntax) {
  // Three of these leave a bracket open, and the last has a range whose start lies after its end.
  // Parsing must fail rather than yield a pattern that matches nothing or treats the bracket as
  // text.
  for (const char* bad : {"[abc", "[!", "x[", "[z-a]"}) {
    EXPECT_FALSE(LabelPattern::parse(bad)) << bad;
  }
}

TEST(UrlPattern, ConstructorStringFormsOfTheGrants) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  const Case cases[] = {
      // Any port, any path, any query and fragment; http only.
      {"http://localhost:*/*", "http://localhost/", true},
      {"http://localhost:*/*", "http://localhost:3000/mdt?x=1#top", true},
      {"http://localhost:*/*", "https://localhost:3000/", false},
      {"http://localhost:*/*", "http://localhost.evil.test/", false},
      {"http://localhost:*/*", "http://user:pw@localhost:1/", true},
      {"http://127.0.0.1:*/*", "http://127.1:8080/", true},  // the parser normalises the address
      {"http://127.0.0.1:*/*", "http://[::1]:8080/", false},
      // No port: the default port only.
      {"https://example.test/*", "https://example.test/", true},
      {"https://example.test/*", "https://example.test:443/a", true},
      {"https://example.test/*", "https://example.test:8443/a", false},
      {"https://example.test/*", "https://EXAMPLE.test/a", true},
      {"https://example.test/*", "https://example.test./", false},
      {"https://example.test/*", "https://evilexample.test/", false},
      {"https://example.test/*", "https://example.test.evil/", false},
      {"https://example.test/*", "https://a.example.test/", false},
      {"https://example.test/*", "http://example.test/", false},
      // Subdomains of any depth, never the apex.
      {"https://*.example.test/*", "https://canary.example.test/", true},
      {"https://*.example.test/*", "https://a.b.example.test/x", true},
      {"https://*.example.test/*", "https://example.test/", false},
      {"https://*.example.test/*", "https://evilexample.test/", false},
      {"https://*.example.test/*", "https://x.example.test.evil/", false},
      {"https://*.example.test/*", "https://x.example.test:444/", false},
      // Not URLs of the scheme at all.
      {"https://example.test/*", "about:blank", false},
      {"https://example.test/*", "blob:https://example.test/1", false},
      {"https://example.test/*", "not a url", false},
  };
  for (const Case& c : cases) {
    auto p = UrlPattern::parse_remote(c.pattern);
    // The text after << is evaluated just when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    // test() takes the raw text and parses it itself. Text that is no URL gives false, not an
    // error.
    EXPECT_EQ(p->test(std::string_view(c.url)), c.match) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, ComponentsLeftOutAndRemoteDefaults) {
  auto plain = UrlPattern::parse("https://Example.test:443/a?q#h");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->component(UrlPattern::Protocol), "https");
  EXPECT_EQ(plain->component(UrlPattern::Hostname), "example.test");
  EXPECT_EQ(plain->component(UrlPattern::Port), "");  // the default port
  EXPECT_EQ(plain->component(UrlPattern::Username), "*");
  EXPECT_EQ(plain->component(UrlPattern::Search), "q");
  EXPECT_EQ(plain->component(UrlPattern::Hash), "h");

  auto bare = UrlPattern::parse("https://example.test/");
  ASSERT_TRUE(bare);
  // With plain parse() the path "/" is literal, so /x does not match. The same pattern text
  // matches it once read with parse_remote().
  EXPECT_FALSE(bare->test(std::string_view("https://example.test/x")));
  auto remote = UrlPattern::parse_remote("https://example.test/");
  ASSERT_TRUE(remote);  // "/" means any path for a grant
  EXPECT_TRUE(remote->test(std::string_view("https://example.test/x?y#z")));
  // A query mark with nothing after it sets the search to the empty string, which differs from
  // leaving it out: an omitted username reads "*" above.
  auto query = UrlPattern::parse("https://example.test?#");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->component(UrlPattern::Pathname), "/");
  EXPECT_EQ(query->component(UrlPattern::Search), "");
}

TEST(UrlPattern, RejectsSyntaxOutsideTheSupportedForms) {
  for (const char* bad : {"/relative/*", "example.test/*", "https:example.test/*", "https://:id.example.test/*",
                          "https://example.test/:id", "https://example.test/(a|b)", "https://{a,b}.test/*",
                          "https://example.test:8*/", "https://example.test:99999/", "https://u@example.test/*",
                          "https://[::1]/*", "https://example.test/*?", "https://example.test/a/../b",
                          "https://exa mple.test/*"}) {
    EXPECT_FALSE(UrlPattern::parse_remote(bad)) << bad;
  }
}

// The decision on a hand-made table: contexts, labels, deny grants and the
// switch for application commands.
TEST(GrantTableAuthority, DecidesFromContextLabelAndDenyGrants) {
  // value() throws on a pattern that does not parse, so a mistake in the table ends the test at
  // once.
  auto label = [](const char* text) { return LabelPattern::parse(text).value(); };
  auto remote = GrantContext::remote(std::make_shared<const UrlPattern>(UrlPattern::parse_remote("https://site.test/*").value()));
  GrantTable table;
  // Each grant ties its labels to its own context. Both main and site.test occur under "cmd", but
  // in different grants, so main on site.test is refused.
  table.allowed["cmd"] = {CommandGrant{GrantContext::local(), {label("main")}, {}},
                          CommandGrant{remote, {label("*-hud")}, {}}};
  table.allowed["plugin:x|y"] = {CommandGrant{remote, {label("main")}, {}}};
  // The deny has the same context and label as the allow above, so the allow would pass the call
  // if the deny were not consulted.
  table.denied["plugin:x|y"] = {CommandGrant{remote, {label("main")}, {}}};
  const PageOrigin local{true, std::nullopt};
  const PageOrigin site{false, base::Url::parse("https://site.test/page").value()};
  const PageOrigin other{false, base::Url::parse("https://other.test/").value()};
  // Neither local nor carrying a URL, this origin fits no context, whatever the label.
  const PageOrigin none{false, std::nullopt};

  GrantTableAuthority authority(table);
  EXPECT_TRUE(authority.allows("cmd", "main", local));
  EXPECT_FALSE(authority.allows("cmd", "main", site));  // the remote grant names only HUDs
  EXPECT_TRUE(authority.allows("cmd", "gps-hud", site));
  EXPECT_FALSE(authority.allows("cmd", "gps-hud", local));
  EXPECT_FALSE(authority.allows("cmd", "gps-hud", other));
  EXPECT_FALSE(authority.allows("cmd", "main", none));
  EXPECT_FALSE(authority.allows("cmd", "gps-hud", none));
  EXPECT_FALSE(authority.allows("plugin:x|y", "main", site));  // a matching deny wins
  EXPECT_EQ(matching_grants(table.allowed, "cmd", "gps-hud", site).size(), 1u);

  // With the switch off, a key without the "plugin:" prefix passes from a local page with no grant
  // and from any window. Remote pages and plugin keys still need a grant, so "plugin:z|w" is
  // refused even locally.
  table.check_app_commands = false;
  GrantTableAuthority unchecked(table);
  EXPECT_TRUE(unchecked.allows("anything", "any-window", local));
  EXPECT_FALSE(unchecked.allows("anything", "any-window", site));
  EXPECT_FALSE(unchecked.allows("plugin:z|w", "main", local));
}

TEST(AclRefusal, NamesTheKeyAsSent) {
  EXPECT_EQ(acl_refusal("open_system_url"), "Command open_system_url not allowed by ACL");
  // The key goes into the message unescaped, with its quote and line break. Its own leading space
  // follows the one in the message, which gives two in a row.
  EXPECT_EQ(acl_refusal(" Open\"\n"), "Command  Open\"\n not allowed by ACL");
}

}  // namespace
}  // namespace tessaryn::fw
