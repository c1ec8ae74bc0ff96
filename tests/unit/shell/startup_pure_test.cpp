// Pure pieces of start-up: log time stamps, channel words, relaunch arguments,
// the start page URL, window scripts and the build-conflict test.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tessaryn_settings.h>

#include "shell/main_window.h"
#include "shell/startup_log.h"
#include "site/page_scripts.h"
#include "site/site_channel.h"
#include "site/site_origin.h"

namespace {

using namespace tessaryn;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// format_log_timestamp prints whole seconds, a dot and three digits of milliseconds. It cuts the
// rest off rather than rounding, and a time before the epoch becomes a bare "0" with no fraction.
TEST(StartupLog, TimestampFormat) {
  struct Case {
    long long nanos;
    const char* text;
  };
  // The 999'999'999 row guards the cut: rounding would carry it to 1700000001.000, a second that
  // has not begun. In the same way 999'999 ns is just short of one millisecond and prints 0.000.
  const Case cases[] = {
      {0, "0.000"},
      {1'700'000'000'005'000'000, "1700000000.005"},
      {1'700'000'000'999'999'999, "1700000000.999"},
      {1'700'000'001'000'000'000, "1700000001.000"},
      {42'120'000'000, "42.120"},
      {999'999, "0.000"},
      {-1, "0"},
      {-5'000'000'000, "0"},
  };
  for (const auto& c : cases) {
    // The tick of system_clock depends on the standard library. Where it is coarser than a
    // nanosecond there is no implicit conversion, so the cast has to be written out.
    EXPECT_EQ(shell::format_log_timestamp(system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
                  nanoseconds(c.nanos)))),
              c.text)
        << c.nanos;
  }
}

// A channel is accepted only when the whole text, once white space is trimmed from both ends and
// ASCII letters are lowered, equals a known word. Anything else gives nullopt instead of a
// default.
TEST(SiteChannel, ParsesFileText) {
  struct Case {
    std::string text;
    std::optional<std::string> word;
  };
  // Two literals are split after their hex escapes because the next letters, "ca" and "a", are hex
  // digits too and would be read as part of the escape.
  const Case cases[] = {
      {"canary\n", "canary"},
      {"production\n", "production"},
      {"  CaNaRy\r\n", "canary"},
      {"CANARY", "canary"},
      {"\t production \u3000", "production"},  // ideographic space is white space
      {"canary production", std::nullopt},
      {"\xEF\xBB\xBF" "canary", std::nullopt},  // a byte-order mark is not white space
      {"can\xFF" "ary", std::nullopt},
      {"canar\xC3", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {"prod", std::nullopt},
      {"canary.", std::nullopt},
      {"\xC4\xB0", std::nullopt},  // non-ASCII letters are not folded
  };
  for (const auto& c : cases) EXPECT_EQ(site::parse_site_channel(c.text), c.word) << c.text;
}

// The program path at the front is dropped, and so is an argument that starts with "tessaryn:" in
// any letter case after leading white space, Unicode spaces included. The colon matters: plain
// "tessaryn" is kept, and so is a link that has the word further in. Order and empty arguments
// survive.
TEST(SiteChannel, RelaunchArgumentsDropLinks) {
  const std::vector<std::string> args = {
      "/opt/tessaryn/tessaryn", "--flag",           "tessaryn://auth?token=secret", "  TESSARYN://nav?to=/mdt",
      "TeSsArYn:x",             "tessaryn",         "other://tessaryn:",            "",
      "\u2003tessaryn:auth",    "http://tessaryn:1"};
  const std::vector<std::string> kept = {"--flag", "tessaryn", "other://tessaryn:", "", "http://tessaryn:1"};
  EXPECT_EQ(site::filtered_relaunch_args(args), kept);
  EXPECT_TRUE(site::filtered_relaunch_args({"/bin/tessaryn"}).empty());
  // With no program path to skip, an empty list must still give an empty result.
  EXPECT_TRUE(site::filtered_relaunch_args({}).empty());
}

TEST(SiteOrigin, BuiltInSites) {
  const std::string host(settings::kProductionHost);
  EXPECT_EQ(site::production_site_url().href(), "https://" + host + "/desktop-radio");
  EXPECT_EQ(site::canary_site_url().href(), "https://" + std::string(settings::kCanaryHost) + "/desktop-radio");
  EXPECT_EQ(site::download_page_url().href(), "https://" + host + "/download");
}

// Only the path and query of the site address are replaced. Scheme, user info, host, port and
// fragment carry over, so /a/b?x=1#frag becomes the department page with #frag still at its end.
// Port 443 vanishes in the last row because it is the default for https.
TEST(MainWindow, StartPageKeepsOriginAndFragment) {
  struct Case {
    const char* site;
    const char* page;
  };
  const Case cases[] = {
      {"https://example.test/desktop-radio", "https://example.test/select-department?return=/mdt&shell=desktop"},
      {"http://user:pw@127.0.0.1:8080/a/b?x=1#frag",
       "http://user:pw@127.0.0.1:8080/select-department?return=/mdt&shell=desktop#frag"},
      {"https://example.test:443/", "https://example.test/select-department?return=/mdt&shell=desktop"},
  };
  for (const auto& c : cases) {
    auto site = base::Url::parse(c.site);
    // This stops the test before the empty optional is dereferenced below.
    ASSERT_TRUE(site) << c.site;
    EXPECT_EQ(shell::main_window_url(*site).href(), c.page);
  }
}

TEST(PageScripts, OneScriptPerWindow) {
  const std::string shell_prefix = std::string(site::DESKTOP_SHELL_SCRIPT) + "\n";
  struct Case {
    const char* label;
    std::string_view background;
  };
  // Labels are matched exactly: "Main" with a capital is not the main window and gets the same
  // background as the HUD windows.
  const Case cases[] = {
      {"main", site::DARK_BACKGROUND_SCRIPT},
      {"gps-hud", site::TRANSPARENT_BG_NO_MENU_SCRIPT},
      {"radio-overlay", site::TRANSPARENT_BG_NO_MENU_SCRIPT},
      {"phone-overlay", site::TRANSPARENT_BG_NO_MENU_SCRIPT},
      {"mini-mdt-overlay", site::TRANSPARENT_BG_SCRIPT},
      {"mdt-device-overlay", site::TRANSPARENT_BG_SCRIPT},
      {"veskar-lens-overlay", site::TRANSPARENT_BG_SCRIPT},
      {"dispatch-hud", site::TRANSPARENT_BG_SCRIPT},
      {"radio-presence-hud", site::TRANSPARENT_BG_SCRIPT},
      {"location-hud", site::TRANSPARENT_BG_SCRIPT},
      {"signal-hud", site::TRANSPARENT_BG_SCRIPT},
      {"bodycam-hud", site::TRANSPARENT_BG_SCRIPT},
      {"Main", site::TRANSPARENT_BG_SCRIPT},
  };
  for (const auto& c : cases) EXPECT_EQ(site::init_script_for(c.label), shell_prefix + std::string(c.background)) << c.label;
}

}  // namespace
