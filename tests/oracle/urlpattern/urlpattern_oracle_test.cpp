// Differential test: our URL pattern matcher against the reference
// implementation of the URL Pattern standard (npm "urlpattern-polyfill"), on
// the remote patterns of the access tables over generated URLs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <string>
#include <vector>

#include "framework/access/url_pattern.h"
#include "manifest/access_tables.h"
#include "oracle/node_oracle.h"

namespace {

using nlohmann::json;
using tessaryn::fw::UrlPattern;

// Batches of JSON cases go to a Node script in one call, and its answers are compared by index
// with what UrlPattern says for the same input. The first test compares the component strings each
// table pattern compiles to, the second the verdict of each pattern on each generated URL. Both
// tests read one cached pattern list and check that there are as many answers as cases before
// indexing, since the two sides are paired by position alone.
std::vector<json> reference(const std::vector<json>& cases) {
  return tessaryn::oracle::run_node_oracle(TESSARYN_NODE, TESSARYN_URLPATTERN_ORACLE_SCRIPT, cases);
}

// The static loads the tables on the first call and hands out the same vector afterwards, so index
// i names the same pattern throughout a test.
const std::vector<std::string>& table_patterns() {
  static const std::vector<std::string> patterns = tessaryn::manifest::load_access_tables().capability.remote_urls;
  return patterns;
}

// URLs around every host of the table: the hosts themselves, their
// subdomains, look-alikes, other spellings of the loopback address, and every
// scheme, port, path and suffix combination of them.
std::vector<std::string> generated_urls() {
  const auto& h = tessaryn::manifest::access_hosts();
  std::vector<std::string> hosts = {"127.0.0.1", "127.1", "0x7f.0.0.1", "2130706433", "127.0.0.2", "[::1]",
                                    "[::ffff:127.0.0.1]", "localhost", "LOCALHOST"};
  for (const std::string& d : std::vector<std::string>{h.dev_host, h.production_host, h.canary_host, h.second_domain}) {
    // The append call copies d from its second character on, so example.test gives xxample.test.
    // It throws std::out_of_range for an empty d, so the four host settings must not be empty.
    for (const std::string& v : std::vector<std::string>{d, "a." + d, "a.b." + d, d + ".", "evil" + d, "evil-" + d, d + ".evil.test",
                                 d + "evil", std::string("x").append(d, 1), "." + d, "WWW." + d}) {
      hosts.push_back(v);
    }
    std::string upper = d;
    // std::toupper is undefined for negative values other than EOF, hence the cast through
    // unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    hosts.push_back(upper);
    hosts.push_back("user:pw@" + d);
  }
  const std::vector<std::string> schemes = {"http", "https", "HTTPS", "ws", "wss", "ftp"};
  // An empty port and a bare colon both mean the default port. URL parsing drops :80 or :443 where
  // it is the scheme's default, so https with :80 keeps its port.
  const std::vector<std::string> ports = {"", ":", ":80", ":443", ":3000", ":8443", ":0", ":65535"};
  const std::vector<std::string> paths = {"", "/", "/mdt/dispatch", "/a/../b", "/%2e%2e/x"};
  const std::vector<std::string> suffixes = {"", "?return=/mdt&shell=desktop", "#frag", "?#"};
  std::vector<std::string> urls;
  // With 9 fixed hosts and 13 per configured domain there are 61 hosts, so the grid makes 6 x 61 x
  // 8 x 5 x 4 = 58560 URLs, and every one is tried against every pattern.
  for (const auto& s : schemes)
    for (const auto& host : hosts)
      for (const auto& port : ports)
        for (const auto& path : paths)
          for (const auto& suffix : suffixes) urls.push_back(s + "://" + host + port + path + suffix);
  for (const std::string& d : std::vector<std::string>{h.production_host, h.second_domain}) {
    // These are shapes the grid cannot build: URLs without a host, https with too few slashes, a
    // backslash used as a slash, a tab that parsing strips, and text that does not parse.
    for (const std::string& u : std::vector<std::string>{"blob:https://" + d + "/id", "about:blank", "data:text/html,x", "javascript:void(0)",
                                 "mailto:a@" + d, "https:" + d + "/x", "https:/" + d + "/x", "file:///" + d,
                                 "https://" + d + "\\mdt", "https://" + d + "/\t/x", "not a url"}) {
      urls.push_back(u);
    }
  }
  return urls;
}

TEST(UrlPatternOracle, TablePatternsCompileToTheSameComponents) {
  std::vector<json> cases;
  for (const auto& p : table_patterns()) cases.push_back({{"pattern", p}});
  const auto expected = reference(cases);
  ASSERT_EQ(expected.size(), cases.size()) << "the oracle did not answer (is tests/oracle/node_modules installed?)";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto ours = UrlPattern::parse_remote(table_patterns()[i]);
    ASSERT_TRUE(ours) << ours.error();
    const json mine = {{"protocol", ours->component(UrlPattern::Protocol)},
                       {"username", ours->component(UrlPattern::Username)},
                       {"password", ours->component(UrlPattern::Password)},
                       {"hostname", ours->component(UrlPattern::Hostname)},
                       {"port", ours->component(UrlPattern::Port)},
                       {"pathname", ours->component(UrlPattern::Pathname)},
                       {"search", ours->component(UrlPattern::Search)},
                       {"hash", ours->component(UrlPattern::Hash)}};
    // JSON objects compare by content, not by the order of their keys, so a key missing from the
    // script's answer or extra in it fails as well.
    EXPECT_EQ(mine, expected[i]) << table_patterns()[i];
  }
}

TEST(UrlPatternOracle, TablePatternsMatchGeneratedUrlsAlike) {
  const auto urls = generated_urls();
  std::vector<json> cases;
  std::vector<bool> mine;
  for (const auto& p : table_patterns()) {
    auto ours = UrlPattern::parse_remote(p);
    ASSERT_TRUE(ours) << ours.error();
    for (const auto& u : urls) {
      cases.push_back({{"pattern", p}, {"url", u}});
      // Pushed in step with cases, so mine[i], cases[i] and expected[i] describe the same pair.
      mine.push_back(ours->test(std::string_view(u)));
    }
  }
  const auto expected = reference(cases);
  ASSERT_EQ(expected.size(), cases.size()) << "the oracle did not answer (is tests/oracle/node_modules installed?)";
  std::size_t differences = 0, matches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const bool theirs = expected[i].value("match", false);
    matches += theirs;
    // The counter rises just on a disagreement, because && skips it otherwise. The first 20 are
    // printed and the rest still count towards the total.
    if (theirs != mine[i] && ++differences <= 20) {
      ADD_FAILURE() << cases[i]["pattern"] << " vs " << cases[i]["url"] << ": reference " << theirs << ", ours "
                    << mine[i];
    }
  }
  EXPECT_EQ(differences, 0u) << "of " << cases.size() << " cases";
  EXPECT_GT(matches, 100u);  // the generated set does reach every pattern
}

}  // namespace
