// The navigation rules of the main/overlay windows and of the MDT-device
// window, as one table of targets against one site.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "site/navigation_rules.h"

namespace tessaryn::site {
namespace {

// EXPECT is used because ASSERT cannot leave a function that returns a value. A text that does not
// parse therefore fails the test here, and about:blank merely gives the caller something to go on
// with.
base::Url url(const std::string& text) {
  auto parsed = base::Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : *base::Url::parse("about:blank");
}

// Neither rule contains the other, so each row states both answers. /mdt passes only the site
// rule, while /dashboard/chart.png passes only the device rule, where the static file suffix is
// enough.
struct Row {
  std::string target;
  bool site_rule;  // main and overlay windows
  bool mdt_device_rule;
};

std::vector<Row> rows() {
  const std::string discord(discord_host()), cdn(discord_cdn_host()), roblox(roblox_host());
  std::string upper_discord = discord;
  // toupper is undefined for negative values other than EOF, and a plain char may be signed, hence
  // the cast to unsigned char first.
  for (char& c : upper_discord) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {
      // Schemes.
      {"about:blank", true, true},
      {"about:srcdoc", true, true},
      {"file:///etc/passwd", false, false},
      {"data:text/html,hello", false, false},
      {"blob:https://site.example/0d1f", false, false},
      {"javascript:alert(1)", false, false},
      {"tessaryn://nav?to=/mdt", false, false},
      {"wss://" + discord + "/", false, false},
      // The site root and the refused prefix.
      {"https://site.example/", false, false},
      {"https://site.example", false, false},
      {"https://site.example/?x=1", false, false},
      {"https://site.example/dashboard", false, false},
      {"https://site.example/dashboard/chart.png", false, true},
      {"https://site.example/dashboardx", false, false},
      // Plain prefixes, case-sensitive, no boundary.
      {"https://site.example/mdt", true, false},
      {"https://site.example/mdtx", true, false},
      {"https://site.example/mdt-history", true, false},
      {"https://site.example/MDT", false, false},
      // Escapes of unreserved characters name the path the server serves;
      // other escapes stay as written and nothing is decoded twice.
      {"https://site.example/%6Ddt", true, false},
      {"https://site.example/%6ddt/device-overlay", true, true},
      {"https://site.example/%64ashboard/x.png", false, true},
      {"https://site.example/d%61shboard", false, false},
      {"https://site.example/%2Fdashboard", false, false},
      {"https://site.example/%2564ashboard/x.png", true, true},
      {"https://site.example/logo.pn%67", true, true},
      {"https://site.example/logo.pn%6", false, false},
      {"https://site.example/%zzmdt", false, false},
      {"https://site.example/%7Emdt", false, false},
      {"https://site.example/x/../mdt", true, false},
      {"https://site.example/mdt/radio-overlay?shell=desktop", true, false},
      {"https://site.example/mdt/mini-overlay?shell=desktop", true, false},
      {"https://site.example/mdt/device-overlay?shell=desktop", true, true},
      {"https://site.example/mdt/device-overlayx", true, true},
      {"https://site.example/select-department?return=/mdt&shell=desktop", true, false},
      {"https://site.example/desktop-radio", true, false},
      {"https://site.example/downloads", true, false},
      {"https://site.example/api", false, false},
      {"https://site.example/api/auth/desktop/consume?token=x", true, true},
      {"https://site.example/auth/discord", true, true},
      {"https://site.example/bannedx", true, true},
      {"https://site.example/civilian/home", true, false},
      {"https://site.example/scanner-editor/", true, false},
      {"https://site.example/scanner-editor", false, false},
      {"https://site.example/other", false, false},
      // Static files.
      {"https://site.example/_next/static/chunk.js", true, true},
      {"https://site.example/app.js?v=3", true, true},
      {"https://site.example/.js", true, true},
      {"https://site.example/js", false, false},
      {"https://site.example/logo.PNG", false, false},
      {"https://site.example/font.woff", false, false},
      {"https://site.example/font.woff2", true, true},
      {"https://site.example/a/b/c.map", true, true},
      // Other origins on the site's host.
      {"http://site.example/mdt", false, false},
      {"https://site.example:8443/mdt", false, false},
      {"https://site.example:443/mdt", true, false},
      {"https://SITE.EXAMPLE/mdt", true, false},
      {"https://site.example./mdt", false, false},
      {"https://www.site.example/mdt", false, false},
      // Outside hosts, whatever the path.
      {"https://" + discord + "/login", true, true},
      {"http://" + discord + "/", true, true},
      {"https://" + upper_discord + "/oauth2/authorize?x=1", true, true},
      {"https://ptb." + discord + "/", true, true},
      {"https://a.b." + discord + "/", true, true},
      {"https://" + discord + ":8443/", true, true},
      {"https://" + cdn + "/avatars/1.png", true, true},
      {"https://media." + cdn + "/", false, false},
      {"https://" + roblox + "/games", true, true},
      {"https://www." + roblox + "/", true, true},
      {"https://web." + roblox + "/", true, true},
      {"https://evil" + discord + "/", false, false},
      {"https://evil" + roblox + "/", false, false},
      {"https://" + discord + ".evil.example/", false, false},
      {"https://" + discord + "./", false, false},
      {"https://site.example@evil.example/mdt", false, false},
      {"https://" + discord + "@evil.example/", false, false},
      {"https://evil.example@" + discord + "/", true, true},
      {"https://127.0.0.1/mdt", false, false},
      {"https://[::1]/mdt", false, false},
      {"https://2130706433/", false, false},
  };
}

TEST(NavRules, TableOfTargetsAgainstTheSite) {
  // The site address has a path, query and fragment of its own, so a rule that compared more than
  // its origin would fail on rows such as /mdt.
  const base::Url site = url("https://site.example/desktop-radio?from=setup#x");
  for (const auto& row : rows()) {
    const base::Url target = url(row.target);
    EXPECT_EQ(is_allowed_site_url(target, site), row.site_rule) << "site rule: " << row.target;
    EXPECT_EQ(is_allowed_mdt_device_url(target, site), row.mdt_device_rule) << "mdt-device rule: " << row.target;
    // The overlay filter is a callable built from the site, and it has to agree with the site rule
    // on every row. A change to one that misses the other shows up here.
    EXPECT_EQ(overlay_navigation_filter(site)(target), row.site_rule) << "overlay filter: " << row.target;
  }
}

// The origin is compared as scheme, host and port together. Each refused target differs from the
// site in exactly one of the three, with the same path that is allowed above.
TEST(NavRules, SiteOnAnAddressWithAPort) {
  const base::Url site = url("http://127.0.0.1:3000/desktop-radio");
  EXPECT_TRUE(is_allowed_site_url(url("http://127.0.0.1:3000/mdt"), site));
  EXPECT_FALSE(is_allowed_site_url(url("http://127.0.0.1/mdt"), site));
  // Hosts are compared as text and not resolved, so localhost does not stand for 127.0.0.1.
  EXPECT_FALSE(is_allowed_site_url(url("http://localhost:3000/mdt"), site));
  EXPECT_FALSE(is_allowed_site_url(url("https://127.0.0.1:3000/mdt"), site));
  EXPECT_TRUE(is_allowed_mdt_device_url(url("http://127.0.0.1:3000/mdt/device-overlay"), site));
}

// The function takes a bare path, so a query must already be gone when it is called. The suffix
// has to include its dot, be in lower case and stand at the very end: "/a.svgz" and "/a.css/"
// fail, while ".js" passes with nothing before it.
TEST(NavRules, StaticAssetSuffixes) {
  struct Case {
    std::string_view path;
    bool asset;
  };
  for (const Case c : {Case{".js", true}, Case{"js", false}, Case{"", false}, Case{"/a.jpeg", true},
                       Case{"/a.JPG", false}, Case{"/a.ico", true}, Case{"/a.css/", false}, Case{"/a.svgz", false},
                       Case{"/a.gif", true}, Case{"/a.webp", true}}) {
    EXPECT_EQ(is_static_asset_path(c.path), c.asset) << c.path;
  }
}

// The first two targets are ones that the navigation rules allow, which shows that a new window is
// refused regardless of those rules.
TEST(NavRules, NewWindowsAreAlwaysDenied) {
  for (const char* target : {"https://site.example/mdt", "about:blank", "https://evil.example/"})
    EXPECT_EQ(new_window_filter(url(target)), fw::NewWindowResponse::Deny) << target;
}

// The log line keeps scheme, host, port and path, and leaves out user info, query and fragment,
// where passwords, codes and tokens travel. The decision itself is still made on the full address.
TEST(NavRules, LoggedFiltersPrintTheTargetWithoutSecrets) {
  const base::Url site = url("https://site.example/desktop-radio");
  // Both filters get the same site but write different tags, and they differ in rules too: the
  // mini-overlay page is allowed by the first and refused by the second.
  const auto mini = logged_overlay_navigation_filter(site);
  const auto device = mdt_device_navigation_filter(site);

  // Capturing has to begin before the first filter call, and GetCapturedStderr below ends it. The
  // text is compared whole, so the four calls in between must stay in the order of the expected
  // lines, and any other output to stderr would fail the test.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(mini(url("https://site.example/mdt/mini-overlay?shell=desktop")));
  EXPECT_FALSE(mini(url("https://user:pw@evil.example:8443/steal?code=123#token=abc")));
  EXPECT_FALSE(device(url("https://site.example/mdt/mini-overlay?code=9")));
  EXPECT_TRUE(device(url("about:blank")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tessaryn-overlay] nav https://site.example/mdt/mini-overlay -> allowed=true\n"
            "[tessaryn-overlay] nav https://evil.example:8443/steal -> allowed=false\n"
            "[tessaryn-mdt-device] nav https://site.example/mdt/mini-overlay -> allowed=false\n"
            "[tessaryn-mdt-device] nav about:blank -> allowed=true\n");
}

}  // namespace
}  // namespace tessaryn::site
