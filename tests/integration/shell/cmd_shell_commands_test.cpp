// The shell's own commands, called by the main page through the bridge, and
// the dispatcher's argument and name handling on the running program.
#include "cmd_fixture.h"

#include "base/url.h"
#include "framework/single_instance.h"
#include "shell/dispatcher.h"
#include "shell/shell_commands.h"

namespace tessaryn::cmdtest {
namespace {

using ShellCommands = CommandTest;

// Takes the parser's own wording for the expected answers, so they follow it when it changes. Pass
// only text that does not parse, since the error is read unconditionally.
std::string parse_error(std::string_view text) { return base::Url::parse(text).error(); }

// A call that got no answer must not pass for a refusal, so `answered` is checked apart from `ok`.
// The JSON is compared as text: key order and a spelling such as 0.0 count, and a string answer
// needs the quotes json_text adds.
void expect_answer(const headless::InvokeResult& got, bool ok, const std::string& json, const std::string& what) {
  EXPECT_TRUE(got.answered) << what;
  EXPECT_EQ(got.ok, ok) << what;
  EXPECT_EQ(got.json, json) << what;
}

TEST_F(ShellCommands, OpenSystemUrlOpensTheCheckedUrl) {
  launch();
  struct Case {
    std::string url;
    bool ok;
    std::string answer;  // JSON
    std::string opened;  // "" when nothing opens
  };
  // Opened addresses are in parsed form: the blank becomes %20, scheme and host turn lower case,
  // and a bare host gains its slash. Text without a scheme fails in the parser and so has another
  // message than a wrong scheme.
  const Case cases[] = {
      {"https://example.org/a b?q=1#x", true, "null", "https://example.org/a%20b?q=1#x"},
      {"HTTP://Example.ORG", true, "null", "http://example.org/"},
      {"mailto:someone@example.org", false, json_text("invalid url scheme"), ""},
      {"file:///etc/passwd", false, json_text("invalid url scheme"), ""},
      {"/pricing", false, json_text(parse_error("/pricing")), ""},
  };
  // The desktop keeps opened addresses for the whole run, so the expected list grows along with
  // it. Comparing all of it after each row shows that refusals open nothing.
  std::vector<std::string> opened;
  for (const auto& c : cases) {
    expect_answer(page_call("open_system_url", nlohmann::json{{"url", c.url}}.dump()), c.ok, c.answer, c.url);
    if (!c.opened.empty()) opened.push_back(c.opened);
    EXPECT_EQ(desk().opened_urls(), opened) << c.url;
  }
}

TEST_F(ShellCommands, OpenDiscordLoginExternalOnlyOpensSiteSignInPaths) {
  launch();
  const std::string host(settings::kProductionHost);
  struct Case {
    std::string url;
    std::string error;  // "" when it opens
  };
  // The scheme is judged before the origin, so the ftp address on a foreign host gets the scheme
  // message. The path is judged after dot segments are resolved, so /api/auth/../../mdt counts as
  // /mdt; it is case-sensitive, and the prefix needs its closing slash, which refuses both
  // /api/auth and /api/authx/y.
  const Case cases[] = {
      {site() + "/api/auth/discord/start?next=/mdt", ""},
      {"https://" + host + ":443/api/auth/x", ""},
      {"/pricing", "invalid url: " + parse_error("/pricing")},
      {"ftp://evil.example/api/auth/x", "invalid url scheme"},
      {"https://evil.example/api/auth/x", "url must point to the configured site origin"},
      {"http://" + host + "/api/auth/x", "url must point to the configured site origin"},
      {"https://" + host + ":8443/api/auth/x", "url must point to the configured site origin"},
      {site() + "/api/auth", "url must be an /api/auth/* path"},
      {site() + "/API/AUTH/x", "url must be an /api/auth/* path"},
      {site() + "/api/auth/../../mdt", "url must be an /api/auth/* path"},
      {site() + "/api/authx/y", "url must be an /api/auth/* path"},
  };
  std::size_t opened = 0;
  for (const auto& c : cases) {
    const auto got = page_call("open_discord_login_external", nlohmann::json{{"url", c.url}}.dump());
    if (c.error.empty()) {
      expect_answer(got, true, "null", c.url);
      ++opened;
    } else {
      expect_answer(got, false, json_text(c.error), c.url);
    }
    EXPECT_EQ(desk().opened_urls().size(), opened) << c.url;
  }
  // Index 1 is the second row that opens: its :443 is the default port for https, so the origin
  // matches and the opened address drops it.
  EXPECT_EQ(desk().opened_urls().at(1), site() + "/api/auth/x");
}

TEST_F(ShellCommands, FixedAnswers) {
  launch();
  const std::string detection = R"({"available":false,"detected":false,"confidence":0.0})";
  expect_answer(page_call("detect_vehicle_hud_ui"), true, detection, "first detection");
  expect_answer(page_call("detect_vehicle_hud_ui", R"({"app":1})"), true, detection, "second detection");
  expect_answer(page_call("ensure_macos_media_devices"), true, "null", "no label");
  expect_answer(page_call("ensure_macos_media_devices", R"({"label":null})"), true, "null", "null label");
  expect_answer(page_call("ensure_macos_media_devices", R"({"label":"camera"})"), true, "null", "label");
  expect_answer(page_call("ensure_macos_media_devices", R"({"label":5})"), false,
                json_text("invalid args `label` for command `ensure_macos_media_devices`: "
                          "invalid type: integer `5`, expected a string"),
                "numeric label");
  expect_answer(page_call("get_desktop_site_channel"), true, json_text("production"), "channel");
  // A refused word keeps this run alive; switching to canary would relaunch the program.
  expect_answer(page_call("set_desktop_site_channel", R"({"channel":"beta"})"), false,
                json_text("channel must be production or canary"), "bad channel");
  expect_answer(page_call("focus_main_window"), true, "null", "focus");
}

TEST_F(ShellCommands, ArgumentsAreReadByKeyAndAppNeverFromJson) {
  launch();
  const std::string prefix = "invalid args `url` for command `open_system_url`: ";
  expect_answer(page_call("open_system_url", "{}"), false,
                json_text(prefix + "command open_system_url missing required key url"), "missing");
  expect_answer(page_call("open_system_url", R"({"url":null})"), false,
                json_text(prefix + "invalid type: null, expected a string"), "null");
  expect_answer(page_call("open_system_url", R"({"url":["https://example.org/"]})"), false,
                json_text(prefix + "invalid type: sequence, expected a string"), "wrong kind");
  // The last argument of page_call sends the text as bytes instead of JSON, so there are no keys
  // to look up, even though the text is a valid address.
  expect_answer(page_call("open_system_url", "https://example.org/", "main", true), false,
                json_text(prefix +
                          "command open_system_url expected a value for key url but the IPC call used a bytes payload"),
                "raw bytes");
  EXPECT_TRUE(desk().opened_urls().empty());
  expect_answer(page_call("open_system_url", R"({"app":"other","url":"https://example.org/","extra":1})"), true,
                "null", "app member");
  EXPECT_EQ(desk().opened_urls(), std::vector<std::string>{"https://example.org/"});
}

TEST_F(ShellCommands, HudHideCommandsHideOnlyWhatExists) {
  launch();
  for (const char* command : {"hide_gps_hud_overlay", "hide_signal_hud_overlay", "hide_bodycam_hud_overlay",
                              "hide_dispatch_hud_overlay", "hide_location_hud_overlay",
                              "hide_radio_presence_hud_overlay"})
    expect_answer(page_call(command), true, "null", command);
  EXPECT_EQ(desk().windows().size(), 1u);  // nothing was created

  build_bare_window("gps-hud");
  expect_answer(page_call("hide_gps_hud_overlay"), true, "null", "hide");
  // Hiding an already hidden window is passed on again, hence the count of 2 below; the window
  // survives both.
  expect_answer(page_call("hide_gps_hud_overlay"), true, "null", "hide again");
  const auto gps = window("gps-hud");
  EXPECT_FALSE(gps.visible);
  EXPECT_FALSE(gps.destroyed);
  EXPECT_EQ(std::ranges::count(gps.operations, "hide"), 2);
}

// The same command has two ways in. The bridge's access list refuses the page, while a direct call
// on the main thread succeeds, with the overlay open or not.
TEST_F(ShellCommands, LensOverlayIsClosedByTheBodyButRefusedToPages) {
  launch();
  expect_answer(page_call("close_veskar_lens_overlay"), false,
                json_text("Command close_veskar_lens_overlay not allowed by ACL"), "page");
  on_main([] { EXPECT_TRUE(shell::close_veskar_lens_overlay(app())); });  // none open
  build_bare_window("veskar-lens-overlay");
  on_main([] { EXPECT_TRUE(shell::close_veskar_lens_overlay(app())); });
  ASSERT_TRUE(desk().wait_until([] { return !has_window("veskar-lens-overlay"); }));
}

TEST_F(ShellCommands, UnknownAndMiscasedNamesAreDeclined) {
  launch();
  expect_answer(page_call("Restart_app"), false, json_text("Command Restart_app not allowed by ACL"), "bridge");
  // The bridge answers a wrong name itself, so the dispatcher is called directly here, on the main
  // thread where the framework would call it.
  on_main([] {
    auto main = fw::get_webview_window(app(), "main");
    ASSERT_TRUE(main);
    // A capital, a trailing blank and an extra letter: names match whole and exactly, without
    // trimming or prefix matching.
    for (const char* name : {"Restart_app", "restart_app ", "restart_apps", "no_such_command"}) {
      fw::Invoke call(name, nlohmann::json::object(), false, *main, fw::PageOrigin{}, nullptr);
      EXPECT_FALSE(shell::dispatch_command(call)) << name;
    }
  });
  EXPECT_TRUE(desk().spawned_processes().empty());
}

TEST_F(ShellCommands, RestartAppNeverAnswersAndStartsTheProgramAgain) {
  // The new copy is to get --flag alone: the program path is not an argument, and the sign-in link
  // is left out.
  launch({"/opt/tessaryn/tessaryn", "--flag", "tessaryn://auth?token=secret"});
  auto answer = desk().invoke("main", "restart_app", "{}");
  // ended() clears running_ first, so TearDown neither asks for a close nor reads the exit code
  // again; a future gives its value once.
  EXPECT_EQ(ended(), 0);
  const auto spawned = desk().spawned_processes();
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].args, std::vector<std::string>{"--flag"});
  ASSERT_EQ(answer.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(answer.get().answered);
}

// A restart whose new copy cannot be started leaves this one running: the
// line on standard error, the page told, later copies still handed over to
// it; the next restart that starts goes ahead.
TEST_F(ShellCommands, FailedRestartKeepsTheProgramRunning) {
  launch({"tessaryn", "--flag"});
  // Only the next start fails; the second restart below finds the spawn working again.
  desk().fail_next_spawn("No such file or directory");
  auto failed = page_call("restart_app");
  expect_answer(failed, false, json_text("failed to restart: No such file or directory"), "the failed restart");
  // -1 means still running after one second. The timed-out wait leaves the future unread, so
  // ended() can take the code later.
  EXPECT_EQ(exit_code(1s), -1) << "the program ended";
  EXPECT_TRUE(desk().spawned_processes().empty());
  EXPECT_NE(captured_stderr().find("failed to restart: No such file or directory\n"), std::string::npos)
      << captured_stderr();

  // Still the running copy: a later launch hands its link over.
  auto path = os::single_instance_endpoint(settings::kIdentifier);
  ASSERT_TRUE(path);
  // The result is tested twice: the send went without error, and somebody took the hand-off.
  auto sent = fw::detail::send_hand_off(*path, {{"tessaryn", "tessaryn://nav?to=/pricing"}, "/"});
  ASSERT_TRUE(sent && *sent) << "nobody listens for later copies";
  EXPECT_TRUE(wait_for_navigation("main", site() + "/pricing"));

  auto again = desk().invoke("main", "restart_app", "{}");
  EXPECT_EQ(ended(), 0);
  ASSERT_EQ(desk().spawned_processes().size(), 1u);
  EXPECT_EQ(desk().spawned_processes()[0].args, std::vector<std::string>{"--flag"});
}

}  // namespace
}  // namespace tessaryn::cmdtest
