// Differential test: our URL parser against the reference implementation of
// the URL standard (npm "whatwg-url"), run by node over a table of URLs and
// generated combinations of their parts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/url.h"
#include "oracle/node_oracle.h"

namespace {

using nlohmann::json;
using tessaryn::base::Url;

struct Case {
  std::string url;
  std::optional<std::string> pathname;  // assigned through set_path
  std::optional<std::string> search;    // assigned through set_query (no leading '?')
};

json case_line(const Case& c) {
  if (!c.pathname && !c.search) return c.url;
  json j = {{"url", c.url}};
  if (c.pathname) j["pathname"] = *c.pathname;
  // The reference's setter drops one leading '?'; ours takes the text after it.
  if (c.search) j["search"] = c.search->empty() ? "" : "?" + *c.search;
  return j;
}

json ours(const Case& c) {
  auto url = Url::parse(c.url);
  if (!url) return {{"error", true}};
  if (c.pathname) url->set_path(*c.pathname);
  if (c.search) url->set_query(c.search->empty() ? std::nullopt : std::optional<std::string_view>(*c.search));
  std::string host(url->host().value_or(""));
  std::string port = url->port() ? std::to_string(*url->port()) : "";
  if (!port.empty()) host += ":" + port;
  const std::string_view query = url->query().value_or("");
  return {{"href", url->href()},   {"origin", url->origin()},
          {"host", host},          {"port", port},
          {"pathname", url->path()}, {"search", query.empty() ? std::string() : std::string("?").append(query)}};
}

std::vector<json> reference(const std::vector<Case>& cases) {
  std::vector<json> lines;
  for (const auto& c : cases) lines.push_back(case_line(c));
  return tessaryn::oracle::run_node_oracle(TESSARYN_NODE, TESSARYN_URL_ORACLE_SCRIPT, lines);
}

constexpr std::string_view kIdnaError = "international domain names are not supported";

// International domain names are outside the subset: we refuse them where the
// reference either refuses them too or maps them to an "xn--" host.
bool unsupported_idna(const Case& c, const json& expected) {
  auto url = Url::parse(c.url);
  if (url || url.error() != kIdnaError) return false;
  return expected.contains("error") || expected["host"].get<std::string>().find("xn--") != std::string::npos;
}

void expect_no_differences(const std::vector<Case>& cases) {
  const auto expected = reference(cases);
  ASSERT_EQ(expected.size(), cases.size())
      << "the oracle did not answer every case (is tests/oracle/node_modules installed?)";
  int differences = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json got = ours(cases[i]);
    if (got != expected[i] && !unsupported_idna(cases[i], expected[i])) {
      if (++differences <= 40) {
        ADD_FAILURE() << "case " << case_line(cases[i]).dump() << "\n  ours:      " << got.dump()
                      << "\n  reference: " << expected[i].dump();
      }
    }
  }
  EXPECT_EQ(differences, 0) << "of " << cases.size() << " cases";
}

const std::vector<std::string> kTable = {
    // schemes, case and trimming
    "HTTP://Example.COM/", "  \t http://a.com/x \n ", "ht\ttp://a\n.c\rom/p", "\x01http://a/\x1f",
    "https://a.com:443/", "https://a.com:0443/", "http://a.com:443/", "ws://a:80/", "wss://a:443/x", "ftp://a:21/",
    "http://a:65535/", "http://a:65536/", "http://a:99999999999/", "http://a:8x/", "http://a:/", "http://a:-1/",
    "h2+x-y.z://host/path", "1http://a/", "://a", "", "   ", "http:", "https:a.com", "http:/a.com/",
    "http:\\\\a.com\\b\\c", "http:///a.com", "http://\\a/", "foo:\\\\a\\b",
    // credentials
    "http://user:pass@host/", "http://user@host/", "http://:pass@host/", "http://:@host/", "http://@host/",
    "http://a@b@c/", "http://a:b@c:d@e/", "http://u ser:p@ss\"w@h/", "http://user@/", "http://user@:80/",
    "http://a\\b@c/", "foo://u:p@h:1/x", "foo://@h/", "http://ü:ö@h/",
    // hosts
    "http://a..b/", "http://.a/", "http://a./", "http://%41%42.com/", "http://a%2Eb/", "http://a%/",
    "http://a%25/", "http://a b/", "http://a<b/", "http://a^b/", "http://a|b/", "http://a`b/", "http://a{b/",
    "http://a'b/", "http://a%00b/", "http://a\x7f" "b/", "http://%zz/", "http://a*b!c$d&e(f)g=h;i,j/",
    "http://localhost/", "http://LOCALHOST:80/", "http://_a-b_.c/",
    // IPv4
    "http://1.2.3.4/", "http://0x7f.1/", "http://0x7F000001/", "http://2130706433/", "http://017700000001/",
    "http://127.0.0.1./", "http://127.0.0.1../", "http://1.2.3.4.5/", "http://1.2.3.256/", "http://1.2.65536/",
    "http://1.16777215/", "http://1.16777216/", "http://4294967295/", "http://4294967296/",
    "http://99999999999999999999999/", "http://0x/", "http://0xg/", "http://09/", "http://08.com/",
    "http://a.09/", "http://1.2.3.0x/", "http://0x.0x.0/", "http://00000000000000000000001/", "http://.1/",
    "http://1..2/", "http://256.1/", "http://1.2.3.4x/", "http://x.1.2.3.4/", "http://1.0xffffff/",
    "foo://1.2.3.4/", "foo://0x7f.1/",
    // IPv6
    "http://[::]/", "http://[::1]/", "http://[1::]/", "http://[1:0:0:0:0:0:0:1]/", "http://[0:0:1:0:0:0:0:0]/",
    "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2:0:0:3:4]/", "http://[ABCD:EF01::]/", "http://[::ffff:1.2.3.4]/",
    "http://[::1.2.3.4]/", "http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[::1.2.3]/",
    "http://[::1.2.3.4.5]/", "http://[::01.2.3.4]/", "http://[::1.2.3.256]/", "http://[:1]/", "http://[1:]/",
    "http://[1:::2]/", "http://[1::2::3]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[1:2:3:4:5:6:7]/",
    "http://[12345::]/", "http://[::g]/", "http://[]/", "http://[/", "http://[::1]:8080/", "http://[::1]x/",
    "http://[::1/", "http://[::%31]/", "foo://[::1]/", "foo://[v1.x]/", "http://[0:0::0:0:8]/",
    // opaque hosts
    "foo://ÄB/", "foo://a%zz/", "foo://a b/", "foo://a<b/", "foo://a^b/", "foo://a|b/", "foo://a'b/",
    "foo://a\"b/", "foo://a%00/", "foo://a\x01/", "foo://a{}/", "foo://:80/", "foo://h:/", "foo://", "foo:///x",
    "tessaryn://nav?to=/x", "tessaryn://auth?token=AbC&return=/y", "tessaryn://NAV/", "TESSARYN://auth",
    // paths and dot segments
    "http://a/b/c/../d", "http://a/b/c/./d", "http://a/../../x", "http://a/b/..", "http://a/b/.", "http://a/b/%2e",
    "http://a/b/%2E%2e", "http://a/b/.%2E/c", "http://a/b/%2e./c", "http://a/b/..%2f/c", "http://a/.../x",
    "http://a/b\\..\\c", "http://a/a b/<>\"`{}|^~/", "http://a/é/ü", "http://a/%/%zz/%41", "http://a//b//",
    "http://a/?#", "http://a/b;c=d/e", "foo://a/b/../..//c", "foo:/a/../b", "foo:/.//x", "foo:/..//x",
    "foo://h/./../", "foo:/", "foo:/a\\b", "web+x:/.//a",
    // file URLs
    "file:///C:/x", "file:C:/x", "file:/C|/x", "file://C:/x", "file:///C:/../..", "file:///C:/x/../../y",
    "file://localhost/x", "file://LOCALHOST/x", "file://host/C:/x", "file://h/C|/x", "file:", "file:/", "file://",
    "file:?q#f", "file:x", "file:\\\\h\\x", "file://1.2.3.4/x", "file://[::1]/x", "file://h:80/x", "file://u@h/x",
    "file:////x", "file:///a/..", "file:c|", "file://ab/c:/x", "FILE:///X",
    // queries and fragments
    "http://a/?q=\"'<>` #f\"'<>` ", "foo://a/?q='x'", "http://a/?%zz=%41&+", "http://a/#?#", "http://a/?é#é",
    "http://a/?a#b#c", "foo:?x", "foo:#x",
    // opaque paths
    "about:blank", "ABOUT:BLANK", "mailto:A@B.c", "javascript:alert(1)", "a:b c", "a:b c?d", "a: b #x",
    "a:b\x01c", "a:é", "data:text/plain,hello world", "blob:https://a.com:443/x", "blob:http://[::1]:80/x",
    "blob:foo://a/", "blob:file:///x", "blob:about:blank", "blob:", "sc:\\../", "sc: ?x", "sc:%zz",
};

// Hosts that we deliberately refuse: international domain names.
const std::vector<std::string> kUnsupportedIdna = {
    "http://ÄB.com/", "http://bücher.de/", "http://xn--bcher-kva.de/", "http://XN--a.com/", "http://a.xn--p1ai/",
    "http://%C3%BC.de/", "https://例え.jp/", "http://a\u00ad.com/", "file://ü/x",
};

TEST(UrlOracle, TableMatchesReference) {
  std::vector<Case> cases;
  for (const auto& u : kTable) cases.push_back({u, {}, {}});
  expect_no_differences(cases);
}

TEST(UrlOracle, GeneratedCombinationsMatchReference) {
  const std::vector<std::string> schemes = {"http", "HTTPS", "ws", "wss", "ftp", "file", "foo", "tessaryn"};
  const std::vector<std::string> hosts = {"",           "a.com",     "A.B.C",      "u:p@h",       "1.2.3.4",
                                          "0x7f.1",     "[::1]",     "[1:0::0:1]", "%61.b",       "a b",
                                          "999.1.1.1",  "x.09",      "h%",         "@h",          "h@"};
  const std::vector<std::string> ports = {"", ":", ":80", ":443", ":21", ":8080", ":0", ":65536", ":x"};
  const std::vector<std::string> paths = {"",         "/",         "/a/b",      "/a/../b",   "/a/./b/",  "/..",
                                          "/a/%2e%2E", "/a b/é",   "\\a\\..\\b", "//x/../y", "/C:/..",   "/%7Bx%7D/{y}",
                                          "/a?b",     "/.%2e/x"};
  const std::vector<std::string> queries = {"", "?", "?a=b&c", "?x='\"<>` ", "#f", "?q#f g"};
  std::vector<Case> cases;
  for (const auto& s : schemes)
    for (const auto& h : hosts)
      for (const auto& p : ports)
        for (const auto& path : paths)
          for (const auto& q : queries) cases.push_back({s + "://" + h + p + path + q, {}, {}});
  // Without the authority slashes, too.
  for (const auto& s : schemes)
    for (const auto& path : paths)
      for (const auto& q : queries) cases.push_back({s + ":" + path + q, {}, {}});
  expect_no_differences(cases);
}

// Random text from the characters that steer the parser, after a few
// prefixes; fixed seed, so a failure reproduces.
TEST(UrlOracle, RandomTextMatchesReference) {
  const std::vector<std::string> prefixes = {"http://", "https:", "file:", "file://", "foo://", "foo:", "ws:\\",
                                             "tessaryn://", "http://[", "http://u@"};
  const std::string alphabet = "aZ09.:/\\?#@[]%2eE.x- \t'\"<>^`{}|+&=;~!$()*,\x01\x7f";
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), length(0, 14);
  std::vector<Case> cases;
  for (int i = 0; i < 6000; ++i) {
    std::string url = prefixes[static_cast<std::size_t>(i) % prefixes.size()];
    for (std::size_t n = length(rng); n > 0; --n) url += alphabet[pick(rng)];
    if (i % 7 == 0) url += "\xC3\xA9";
    cases.push_back({url, {}, {}});
  }
  expect_no_differences(cases);
}

TEST(UrlOracle, SettersMatchReference) {
  const std::vector<std::string> bases = {"http://a.com/x?y#z", "https://h:8443",    "file:///C:/d",
                                          "foo://h/p",          "foo:/p",            "foo://h",
                                          "tessaryn://nav?to=1", "mailto:a@b",       "ws://[::1]/"};
  const std::vector<std::string> pathnames = {"",        "/",         "a/b",      "/a/../../b", "/a b/?#/é",
                                              "\\x\\..", "//two",     "/%2e/x",   "C:/y",       "/{x}^`|",
                                              "\t/t\n"};
  const std::vector<std::string> searches = {"", "a=b", "a b#c", "'\"<>`", "?x", "é=ü&+", "%zz"};
  std::vector<Case> cases;
  for (const auto& b : bases) {
    for (const auto& p : pathnames) cases.push_back({b, p, {}});
    for (const auto& s : searches) cases.push_back({b, {}, s});
  }
  expect_no_differences(cases);
}

TEST(UrlOracle, UnsupportedInternationalHostsAreRefused) {
  for (const auto& u : kUnsupportedIdna) {
    auto url = Url::parse(u);
    ASSERT_FALSE(url.has_value()) << u;
    EXPECT_EQ(url.error(), "international domain names are not supported") << u;
  }
}

}  // namespace
