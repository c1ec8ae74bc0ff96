// Sign-in and navigation links by every road: the first launch's arguments, a
// later launch's arguments, and the deep-link event.
#include "cmd_fixture.h"

#include "shell/deep_links.h"

namespace tessaryn::cmdtest {
namespace {

// Decodes to `/select-department?return=/mdt&shell=desktop`, the path and query of start_page().
// The inner `?`, `=` and `&` are encoded so that they stay inside the one `return` parameter of
// the consume URL.
constexpr std::string_view kEncodedReturn = "%2Fselect-department%3Freturn%3D%2Fmdt%26shell%3Ddesktop";

// Inserts the token as it is, so the caller passes it already percent-encoded.
std::string consume_url(std::string_view encoded_token) {
  return "https://" + std::string(settings::kProductionHost) + "/api/auth/desktop/consume?token=" +
         std::string(encoded_token) + "&return=" + std::string(kEncodedReturn);
}

std::string start_page() {
  return "https://" + std::string(settings::kProductionHost) + "/select-department?return=/mdt&shell=desktop";
}

// The operations sent to the main window after the first `skip`.
std::vector<std::string> operations_after(std::size_t skip) {
  // Copies the list, then clamps `skip` to its size, so a skip beyond the end gives an empty
  // result. The main window must exist.
  auto ops = headless::desktop().window_state("main")->operations;
  return {ops.begin() + static_cast<std::ptrdiff_t>(std::min(skip, ops.size())), ops.end()};
}

using DeepLinks = CommandTest;

TEST_F(DeepLinks, FirstLaunchSignInLinkNavigatesAndRaisesTheMainWindow) {
  // The link is accepted with spaces around it and capitals in its scheme and host. In the token
  // `+` reads as a space and `%2B` as a plus, so `Ab+c%2Bd` means "Ab c+d" and is sent on as
  // `Ab%20c%2Bd`.
  launch({"/opt/tessaryn/tessaryn", "  TESSARYN://Auth?token=Ab+c%2Bd  "});
  ASSERT_TRUE(wait_for_navigation("main", consume_url("Ab%20c%2Bd")));
  sync();
  const auto main = window("main");
  EXPECT_EQ(main.url, consume_url("Ab%20c%2Bd"));
  // Only the last three operations are compared, because the launch has raised the window before
  // the link does.
  const std::vector<std::string> tail(main.operations.end() - 3, main.operations.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(DeepLinks, FirstLaunchNavigationLinkShowsAndFocusesWithoutRestoring) {
  launch({"tessaryn", "tessaryn://nav?to=%2Fmdt%3Ftab%3D1"});
  ASSERT_TRUE(wait_for_navigation("main", site() + "/mdt?tab=1"));
  sync();
  const auto main = window("main");
  // open_main_window raised it once; the link adds show and focus only.
  EXPECT_EQ(main.operations, (std::vector<std::string>{"unminimize", "show", "focus", "show", "focus"}));
}

TEST_F(DeepLinks, LaterLaunchArgumentsAreHandledInOrderAndRaiseTheMainWindow) {
  launch();
  sync();
  // Counted after sync(), so the operations of the launch itself are left out below.
  const std::size_t before = window("main").operations.size();
  on_main([] {
    shell::on_second_instance(app(), {"/opt/tessaryn/tessaryn", "tessaryn://nav?to=/pricing", "tessaryn://auth?token=t1"},
                              "/home/someone");
  });
  sync();
  const auto main = window("main");
  const std::vector<std::string> expected_navs = {site() + "/pricing", consume_url("t1")};
  EXPECT_EQ(main.navigations, expected_navs);
  // The navigation link gives show and focus; the sign-in link and the relaunch itself each give
  // unminimize, show and focus: 2 + 3 + 3 operations.
  EXPECT_EQ(operations_after(before),
            (std::vector<std::string>{"show", "focus", "unminimize", "show", "focus", "unminimize", "show", "focus"}));
  EXPECT_NE(captured_stderr().find("[tessaryn-startup] single-instance relaunch\n"), std::string::npos);
}

TEST_F(DeepLinks, LaterLaunchWithoutAMainWindowRecreatesIt) {
  launch();
  destroy("main");
  // Only the program name and no link, so it is the relaunch itself that brings the window back.
  on_main([] { shell::on_second_instance(app(), {"tessaryn"}, "/"); });
  sync();
  ASSERT_TRUE(has_window("main"));
  const auto main = window("main");
  EXPECT_EQ(main.url, start_page());
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.focused);
}

TEST_F(DeepLinks, SignInLinkRecreatesAMissingMainWindowThenNavigatesIt) {
  launch();
  destroy("main");
  // An empty token is still a sign-in link and goes on to the consume page as `token=&return=...`.
  // A link without a `token` key is rejected, as RejectedLinksChangeNothing shows.
  on_main([] { shell::handle_deep_link(app(), "tessaryn://auth?token="); });
  sync();
  ASSERT_TRUE(has_window("main"));
  const auto main = window("main");
  // Built on its start page, then sent to the consume page.
  EXPECT_EQ(main.spec.url.href(), start_page());
  EXPECT_EQ(main.navigations, std::vector<std::string>{consume_url("")});
  EXPECT_TRUE(main.focused);
}

TEST_F(DeepLinks, NavigationLinkNeverCreatesTheMainWindow) {
  launch();
  destroy("main");
  on_main([] { shell::handle_deep_link(app(), "tessaryn://nav?to=/mdt"); });
  sync();
  EXPECT_FALSE(has_window("main"));
  // The program keeps running without its main window, so the test ends it by request.
  on_main([] { (void)fw::request_exit(app(), 0); });
  EXPECT_EQ(ended(), 0);
}

TEST_F(DeepLinks, RejectedLinksChangeNothing) {
  // In order: a target starting with `//`, which a browser would resolve to another host; an
  // encoded line feed; a key whose case differs from `token`; a target of 513 characters; and a
  // link of another scheme.
  launch({"tessaryn", "tessaryn://nav?to=//evil.example/x", "tessaryn://nav?to=/md%0At", "tessaryn://auth?Token=x",
          "tessaryn://nav?to=/" + std::string(512, 'a'), "https://evil.example/"});
  sync();
  EXPECT_TRUE(window("main").navigations.empty());
  EXPECT_EQ(window("main").url, start_page());
}

TEST_F(DeepLinks, DeepLinkEventHandlesEveryLinkOrDropsTheWholePayload) {
  launch();
  const std::string mdt = site() + "/mdt", pricing = site() + "/pricing";
  // A bad link, an entry that is no string, text after the array, an object, and no JSON at all.
  // The first four hold a good link too, which must not be followed.
  for (const char* dropped : {R"(["tessaryn://nav?to=/mdt", "not a url"])", R"(["tessaryn://nav?to=/mdt", 5])",
                              R"(["tessaryn://nav?to=/mdt"] x)", R"({"url": "tessaryn://nav?to=/mdt"})", "tessaryn"}) {
    on_main([dropped] { fw::emit_app_event(app(), "deep-link://new-url", dropped); });
  }
  on_main([] {
    fw::emit_app_event(app(), "deep-link://new-url", R"( ["tessaryn://nav?to=/mdt", "tessaryn://nav?to=/pricing"] )");
  });
  // Waits for the second link, so both are recorded by then. The exact list below also shows that
  // none of the earlier payloads navigated.
  ASSERT_TRUE(wait_for_navigation("main", pricing));
  EXPECT_EQ(window("main").navigations, (std::vector<std::string>{mdt, pricing}));
}

TEST_F(DeepLinks, NavigationLinkToTheRootIsRedirectedToSignIn) {
  launch();
  on_main([] { shell::handle_deep_link(app(), "tessaryn://nav?to=/"); });
  ASSERT_TRUE(wait_for_navigation("main", site() + "/auth/discord"));
  const auto main = window("main");
  // The root is asked for and refused, and the window ends on the sign-in page instead.
  EXPECT_EQ(main.refused_navigations, std::vector<std::string>{site() + "/"});
  EXPECT_EQ(main.url, site() + "/auth/discord");
}

}  // namespace
}  // namespace tessaryn::cmdtest
