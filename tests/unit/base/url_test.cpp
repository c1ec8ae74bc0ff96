#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/url.h"

namespace {

using tessaryn::base::HostKind;
using tessaryn::base::Url;

Url must_parse(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text << ": " << (url ? "" : url.error());
  return url.value_or(Url::parse("about:blank").value());
}

TEST(Url, ComponentsOfTypicalUrls) {
  const Url u = must_parse("HTTPS://User:Pa%20ss@Example.COM:8443/a/./b/../c?x=1#frag");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "User");
  EXPECT_EQ(u.password(), "Pa%20ss");
  EXPECT_EQ(u.host(), "example.com");
  EXPECT_EQ(u.host_kind(), HostKind::Domain);
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.port_or_default(), 8443);
  EXPECT_EQ(u.path(), "/a/c");
  EXPECT_EQ(u.query(), "x=1");
  EXPECT_EQ(u.fragment(), "frag");
  EXPECT_TRUE(u.is_special());
  EXPECT_FALSE(u.has_opaque_path());
  EXPECT_EQ(u.origin(), "https://example.com:8443");

  // "tessaryn" is not a special scheme: the host is the first word, the path is empty.
  const Url link = must_parse("tessaryn://nav?to=/x");
  EXPECT_FALSE(link.is_special());
  EXPECT_EQ(link.host(), "nav");
  EXPECT_EQ(link.host_kind(), HostKind::Opaque);
  EXPECT_EQ(link.path(), "");
  EXPECT_EQ(link.query(), "to=/x");
  EXPECT_EQ(link.origin(), "null");
  EXPECT_EQ(link.port_or_default(), 0);

  const Url blank = must_parse("about:blank");
  EXPECT_TRUE(blank.has_opaque_path());
  EXPECT_EQ(blank.host(), std::nullopt);
  EXPECT_EQ(blank.host_kind(), HostKind::None);
  EXPECT_EQ(blank.path(), "blank");
  EXPECT_EQ(blank.query(), std::nullopt);
}

TEST(Url, HostKindsAndDefaultPorts) {
  const struct {
    const char* input;
    HostKind kind;
    const char* host;
    std::optional<std::uint16_t> port;
    std::uint16_t port_or_default;
  } cases[] = {
      {"http://10.0.0.1:80/", HostKind::Ipv4, "10.0.0.1", std::nullopt, 80},
      {"https://[0:0::1]:443/", HostKind::Ipv6, "[::1]", std::nullopt, 443},
      {"wss://h:80/", HostKind::Domain, "h", 80, 80},
      {"ftp://h:21", HostKind::Domain, "h", std::nullopt, 21},
      {"file:///x", HostKind::Empty, "", std::nullopt, 0},
      {"foo:///x", HostKind::Empty, "", std::nullopt, 0},
      {"foo://h:80/", HostKind::Opaque, "h", 80, 80},
  };
  for (const auto& c : cases) {
    const Url u = must_parse(c.input);
    EXPECT_EQ(u.host_kind(), c.kind) << c.input;
    EXPECT_EQ(u.host(), c.host) << c.input;
    EXPECT_EQ(u.port(), c.port) << c.input;
    EXPECT_EQ(u.port_or_default(), c.port_or_default) << c.input;
  }
}

TEST(Url, ErrorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"/relative", "relative URL without a base"},
      {"example.com", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/", "empty host"},
      {"foo://:80/", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:1a/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"foo://a<b/", "invalid domain character"},
      {"http://bücher.de/", "international domain names are not supported"},
  };
  for (const auto& [input, error] : cases) {
    auto u = Url::parse(input);
    ASSERT_FALSE(u.has_value()) << input;
    EXPECT_EQ(u.error(), error) << input;
  }
}

TEST(Url, IllFormedUtf8IsReplacedBeforeEncoding) {
  EXPECT_EQ(must_parse("http://h/a\xFF" "b?\xC3").href(), "http://h/a%EF%BF%BDb?%EF%BF%BD");
}

TEST(Url, SettersReencodeTheirComponent) {
  Url u = must_parse("https://site.example/old?q#keep");
  u.set_path("/api/a b/../c?d");
  u.set_query("token=a b&x='y'#z");
  EXPECT_EQ(u.href(), "https://site.example/api/c%3Fd?token=a%20b&x=%27y%27%23z#keep");
  u.set_query("");
  EXPECT_EQ(u.href(), "https://site.example/api/c%3Fd?#keep");
  u.set_query(std::nullopt);
  u.set_fragment(std::nullopt);
  EXPECT_EQ(u.href(), "https://site.example/api/c%3Fd");
  u.set_fragment("a b#c");
  EXPECT_EQ(u.fragment(), "a%20b#c");

  Url opaque = must_parse("mailto:a@b");
  opaque.set_path("/x");  // an opaque path cannot be replaced
  EXPECT_EQ(opaque.href(), "mailto:a@b");
}

TEST(Url, QueryPairsAreFormDecoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(must_parse("tessaryn://auth?token=A%2Bb+c&&flag&=v&token=second&x=%zz%41=").query_pairs(),
            (Pairs{{"token", "A+b c"}, {"flag", ""}, {"", "v"}, {"token", "second"}, {"x", "%zzA="}}));
  EXPECT_EQ(must_parse("http://h/").query_pairs(), Pairs{});
  // Decoded bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(tessaryn::base::parse_form_urlencoded("k=%FF"), (Pairs{{"k", "\xEF\xBF\xBD"}}));
}

TEST(Url, SameOriginIgnoresDefaultPortAndEverythingAfterTheHost) {
  const auto same = [](const char* a, const char* b) {
    return tessaryn::base::same_origin(must_parse(a), must_parse(b));
  };
  EXPECT_TRUE(same("https://a.com/x?y#z", "https://u:p@A.COM:443/other"));
  EXPECT_FALSE(same("https://a.com/", "http://a.com/"));
  EXPECT_FALSE(same("https://a.com/", "https://a.com:8443/"));
  EXPECT_FALSE(same("https://a.com/", "https://b.a.com/"));
  EXPECT_TRUE(same("about:blank", "about:srcdoc"));  // both without a host
}

TEST(Url, DefaultPorts) {
  EXPECT_EQ(tessaryn::base::default_port("http"), 80);
  EXPECT_EQ(tessaryn::base::default_port("wss"), 443);
  EXPECT_EQ(tessaryn::base::default_port("file"), std::nullopt);
  EXPECT_EQ(tessaryn::base::default_port("tessaryn"), std::nullopt);
}

TEST(Url, LogFormKeepsSchemeHostPortAndPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://a:b@site.example:8443/x/y?q=1#f", "https://site.example:8443/x/y"},
      {"https://user:secret@tessaryn.app:8443/a/b?code=1#t", "https://tessaryn.app:8443/a/b"},
      {"https://site.example:443/", "https://site.example/"},
      {"file:///tmp/a?b", "file:///tmp/a"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"https://[::1]:9/", "https://[::1]:9/"},
      // Without a host, a path that starts with "//" keeps the serialiser's "/.".
      {"web+x:/.//p?q", "web+x:/.//p"},
  };
  for (const auto& [input, logged] : cases) EXPECT_EQ(tessaryn::base::url_for_log(must_parse(input)), logged) << input;
}

TEST(Url, PercentEncodeUnreserved) {
  EXPECT_EQ(tessaryn::base::percent_encode_unreserved("Az09-._~"), "Az09-._~");
  EXPECT_EQ(tessaryn::base::percent_encode_unreserved("a b/?&=+%é\n"), "a%20b%2F%3F%26%3D%2B%25%C3%A9%0A");
  EXPECT_EQ(tessaryn::base::percent_encode_unreserved(""), "");
}

}  // namespace
