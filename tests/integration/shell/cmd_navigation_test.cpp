// The main window's navigation filter on the running program: the sign-in
// redirect of the site root, and the rules for pages that navigate themselves.
#include "cmd_fixture.h"

#include <thread>

#include "site/navigation_rules.h"

namespace tessaryn::cmdtest {
namespace {

using MainNavigation = CommandTest;

std::size_t count_of(const std::vector<std::string>& list, const std::string& item) {
  return static_cast<std::size_t>(std::ranges::count(list, item));
}

// The filter's refusal comes back through the future, and the sign-in page arrives later as a
// separate navigation. The clock starts before the request, so the measured span covers the whole
// delay and cannot come out shorter than it.
TEST_F(MainNavigation, SiteRootIsRefusedAndFollowedBySignInAfterFortyMilliseconds) {
  launch();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(desk().navigate_page("main", site() + "/?from=logout").get());
  ASSERT_TRUE(wait_for_navigation("main", site() + "/auth/discord"));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 40ms);
  const auto main = window("main");
  EXPECT_EQ(main.url, site() + "/auth/discord");
  // The refused address keeps its query and is listed apart, while the sign-in page becomes the
  // window's address.
  EXPECT_EQ(main.refused_navigations, std::vector<std::string>{site() + "/?from=logout"});
}

TEST_F(MainNavigation, EveryRefusedRootGetsItsOwnRedirect) {
  launch();
  EXPECT_FALSE(desk().navigate_page("main", site()).get());
  EXPECT_FALSE(desk().navigate_page("main", site() + "/").get());
  // Two refusals follow each other at once; a count of 2 shows that the second does not replace or
  // merge with the first one's pending redirect.
  ASSERT_TRUE(desk().wait_until([&] { return count_of(window("main").navigations, site() + "/auth/discord") == 2; }));
}

TEST_F(MainNavigation, RootOfAnotherOriginIsRefusedWithoutRedirect) {
  launch();
  EXPECT_FALSE(desk().navigate_page("main", site() + ":8443/").get());
  EXPECT_FALSE(desk().navigate_page("main", "http://" + std::string(settings::kProductionHost) + "/").get());
  // An absence cannot be polled for: the pause runs well past the 40 ms redirect delay, then
  // sync() drains the main thread's work before counting.
  std::this_thread::sleep_for(150ms);
  sync();
  EXPECT_EQ(count_of(window("main").navigations, site() + "/auth/discord"), 0u);
}

TEST_F(MainNavigation, PagesFollowTheSiteRules) {
  launch();
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {site() + "/mdt/radio-overlay?shell=desktop", true},
      {site() + "/dashboard", false},
      {site() + "/dashboard/a.png", false},
      {"about:blank", true},
      {"https://evil.example/", false},
      {"javascript:alert(1)", false},
      {"https://" + std::string(site::discord_host()) + "/oauth2/authorize", true},
  };
  for (const auto& c : cases) EXPECT_EQ(desk().navigate_page("main", c.url).get(), c.allowed) << c.url;
}

}  // namespace
}  // namespace tessaryn::cmdtest
