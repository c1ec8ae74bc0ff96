// The update task and the page's update commands on the whole program,
// against a release endpoint on 127.0.0.1.
#include "update_fixture.h"

namespace tessaryn::updatertest {
namespace {

TEST_F(UpdateTest, UpToDateAsksOnlyForTheManifest) {
  launch();
  const std::string artifact = installer(64);
  serve({{"/latest.json", {{"body", manifest("0.1.61", "@BASE@/installer.exe", artifact)}}},
         {"/none.json", {{"status", 204}}}});
  for (const std::string path : {"/latest.json?v={{current_version}}&arch={{arch}}", "/none.json"}) {
    configure({base() + path});
    EXPECT_FALSE(run_task());
  }
  EXPECT_EQ(updater_lines(), (std::vector<std::string>{kLine + "up to date", kLine + "up to date"}));
  const auto asked = requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["query"], "v=0.1.61&arch=x86_64");
  EXPECT_EQ(asked[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(asked[0]["headers"]["user-agent"], std::string(updater::kUpdaterUserAgent));
  EXPECT_TRUE(os_desktop().shell_executions().empty());
}

TEST_F(UpdateTest, NewerReleaseIsDownloadedVerifiedAndLaunched) {
  launch({"tessaryn", "tessaryn://open/unit 7"});
  const std::string artifact = installer(900);
  auto chunked = file_route("installer.exe", artifact);
  chunked["chunks"] = {400, 400, 100};
  serve({{"/latest.json", {{"body", manifest("v0.1.62", "@BASE@/installer.exe", artifact)}}},
         {"/installer.exe", chunked}});
  configure({base() + "/latest.json"});

  // The real path: the task on the worker pool, ending the process.
  updater::spawn_updater_task(app());
  EXPECT_EQ(ended(), 0);

  EXPECT_EQ(updater_lines(), (std::vector<std::string>{
                                 kLine + "update available: 0.1.62 \u2014 downloading",
                                 kLine + "downloaded 400/900 bytes",
                                 kLine + "downloaded 400/900 bytes",
                                 kLine + "downloaded 100/900 bytes",
                                 kLine + "download finished, launching installer",
                             }));
  const auto asked = requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1]["headers"]["accept"], "application/octet-stream");

  const auto launched = os_desktop().shell_executions();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].verb, u"open");
  EXPECT_EQ(launched[0].show, 5);
  EXPECT_EQ(launched[0].parameters, u"/P /R /UPDATE /ARGS \"tessaryn://open/unit 7\"");
  const std::filesystem::path file(os::from_wide_lossy(launched[0].file));
  EXPECT_EQ(file.filename(), "Tessaryn-0.1.62-installer.exe");
  EXPECT_EQ(file.parent_path().parent_path(), tmp_);
  EXPECT_EQ(read_file(file), artifact);
}

TEST_F(UpdateTest, NothingIsLaunchedWithoutAValidSignature) {
  launch();
  const std::string artifact = installer(300);
  const auto other = testing::TestKey::generate("\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11");
  serve({{"/latest.json", {{"body", manifest("0.2.0", "@BASE@/installer.exe", artifact)}}},
         {"/tampered.json", {{"body", manifest("0.2.0", "@BASE@/tampered.exe", artifact)}}},
         {"/installer.exe", file_route("installer.exe", artifact)},
         {"/tampered.exe", file_route("tampered.exe", artifact.substr(0, 299) + "!")}});
  struct Case {
    std::string endpoint;
    std::optional<std::string> pubkey;
    std::string error;
  };
  const Case cases[] = {
      {"/tampered.json", std::nullopt, "Minisign(InvalidSignature)"},
      {"/latest.json", other.pubkey_text(), "Minisign(UnexpectedKeyId)"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    configure({base() + c.endpoint}, c.pubkey);
    EXPECT_FALSE(run_task()) << c.error;
    want.insert(want.end(), {kLine + "update available: 0.2.0 \u2014 downloading",
                             kLine + "downloaded 300/300 bytes", kLine + "download finished, launching installer",
                             kLine + "install failed: " + c.error});
  }
  // No key configured: updates are off, and the endpoint is not asked.
  const auto asked = requests().size();
  configure({base() + "/latest.json"}, "");
  EXPECT_FALSE(run_task());
  want.push_back(kLine + "no update key configured; updates are off");
  EXPECT_EQ(requests().size(), asked);

  EXPECT_EQ(updater_lines(), want);
  EXPECT_TRUE(os_desktop().shell_executions().empty());
  EXPECT_TRUE(update_folders().empty());
}

TEST_F(UpdateTest, FailuresOfTheCheckAndTheDownloadAreLoggedOnce) {
  launch();
  const std::string artifact = installer(100);
  auto unlimited = file_route("installer.exe", artifact);
  unlimited["no_length"] = true;
  serve({{"/latest.json", {{"body", manifest("0.2.0", "@BASE@/unlimited.exe", artifact)}}},
         {"/missing-download.json", {{"body", manifest("0.2.0", "@BASE@/gone.exe", artifact)}}},
         {"/odd-status.json", {{"body", manifest("0.2.0", "@BASE@/odd.exe", artifact)}}},
         {"/no-host.json", {{"body", R"({"version":"0.2.0","url":"tessaryn:/x.exe","signature":"c2ln"})"}}},
         {"/not-json.json", {{"body", "<html>"}}},
         {"/no-version.json", {{"body", R"({"url":"http://127.0.0.1/x"})"}}},
         {"/no-platform.json", {{"body", R"({"version":"0.1.61","platforms":{}})"}}},
         {"/server-error.json", {{"status", 500}}},
         {"/odd.exe", {{"status", 599}}},
         {"/loop.json", {{"body", manifest("0.2.0", "@BASE@/loop.exe", artifact)}}},
         {"/loop.exe", {{"status", 302}, {"headers", {{"Location", "/loop.exe"}}}}},
         {"/to-file.json", {{"body", manifest("0.2.0", "@BASE@/to-file.exe", artifact)}}},
         {"/to-file.exe", {{"status", 302}, {"headers", {{"Location", "file:///etc/passwd"}}}}},
         {"/cut.json", {{"body", manifest("0.2.0", "@BASE@/cut.exe", artifact)}, {"length", "100000"}}},
         {"/cut-download.json", {{"body", manifest("0.2.0", "@BASE@/cut.exe", artifact)}}},
         {"/cut.exe", {{"body", "MZ"}, {"length", "100000"}}},
         {"/moved.json", {{"status", 301}, {"headers", {{"Location", "/no-platform.json"}}}}},
         {"/unlimited.exe", unlimited}});
  const std::string closed = "http://127.0.0.1:1/latest.json";  // nothing listens there
  struct Case {
    std::vector<std::string> endpoints;
    std::string last_line;  // without the tag
  };
  const Case cases[] = {
      {{base() + "/gone.json"}, "check failed: ReleaseNotFound"},
      {{base() + "/server-error.json"}, "check failed: ReleaseNotFound"},
      {{base() + "/not-json.json"}, "check failed: HttpClient(HttpError { kind: Decode"},
      {{base() + "/no-version.json"}, R"(check failed: Serialization(Error("missing field `version`", line: 0, column: 0)))"},
      {{base() + "/no-platform.json"}, R"(check failed: TargetsNotFound(["windows-x86_64-msi", "windows-x86_64"]))"},
      {{closed}, "check failed: HttpClient(HttpError { kind: Request, url: \"http://127.0.0.1:1/latest.json\""},
      {{closed, base() + "/gone.json"}, "check failed: HttpClient(HttpError { kind: Request"},
      {{base() + "/missing-download.json"},
       R"(install failed: Network("Download request failed with status: 404 Not Found"))"},
      {{base() + "/odd-status.json"}, R"(install failed: Network("Download request failed with status: 599 <unknown status code>"))"},
      {{base() + "/no-host.json"}, "install failed: HttpClient(HttpError { kind: Builder"},
      {{base() + "/loop.json"}, "install failed: HttpClient(HttpError { kind: Redirect"},
      {{base() + "/to-file.json"}, "install failed: HttpClient(HttpError { kind: Redirect"},
      // A body that breaks off ends the check at once; the download fails.
      {{base() + "/cut.json", base() + "/no-platform.json"}, "check failed: HttpClient(HttpError { kind: Body"},
      {{base() + "/cut-download.json"}, "install failed: HttpClient(HttpError { kind: Body"},
      // A redirect is followed to the manifest it names.
      {{base() + "/moved.json"}, R"(check failed: TargetsNotFound(["windows-x86_64-msi", "windows-x86_64"]))"},
      // Last: a first manifest refused, a second good one; its download has no length and is launched.
      {{base() + "/no-version.json", base() + "/latest.json"}, "download finished, launching installer"},
  };
  for (const auto& c : cases) {
    configure(c.endpoints);
    const bool launched = run_task();
    const auto lines = updater_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(0, kLine.size() + c.last_line.size()), kLine + c.last_line) << c.endpoints[0];
    if (c.last_line.starts_with("download finished")) {
      // No Content-Length: no progress lines, the finish line still comes; then the launch.
      EXPECT_TRUE(launched);
      EXPECT_EQ(ended(), 0);
      EXPECT_EQ(lines[lines.size() - 2], kLine + "update available: 0.2.0 \u2014 downloading");
      break;
    }
    EXPECT_FALSE(launched);
  }
}

TEST_F(UpdateTest, PageCommandsCheckAndInstall) {
  launch();
  const std::string artifact = installer(50);
  serve({{"/latest.json", {{"body", manifest("0.1.70", "@BASE@/installer.exe", artifact)}}},
         {"/installer.exe", file_route("installer.exe", artifact)},
         {"/none.json", {{"status", 204}}}});
  configure({base() + "/none.json"});
  auto none = page_call("plugin:updater|check");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.json, "null");

  configure({base() + "/latest.json"});
  auto offered = page_call("plugin:updater|check");
  ASSERT_TRUE(offered.ok) << offered.json;
  const auto answer = nlohmann::json::parse(offered.json);
  EXPECT_EQ(answer["version"], "0.1.70");
  EXPECT_EQ(answer["currentVersion"], "0.1.61");
  EXPECT_EQ(answer["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(answer["body"], "notes");

  auto not_downloaded = page_call("plugin:updater|install", nlohmann::json{{"rid", answer["rid"]}}.dump());
  EXPECT_FALSE(not_downloaded.ok);
  auto unknown = page_call("plugin:updater|download", R"({"rid":999})");
  EXPECT_FALSE(unknown.ok);

  (void)desk().invoke("main", "plugin:updater|download_and_install", nlohmann::json{{"rid", answer["rid"]}}.dump());
  EXPECT_EQ(ended(), 0);
  const auto launched = os_desktop().shell_executions();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(std::filesystem::path(os::from_wide_lossy(launched[0].file)).filename(), "Tessaryn-0.1.70-installer.exe");
  // The page's commands write no update lines of their own.
  EXPECT_TRUE(updater_lines().empty());
}

}  // namespace
}  // namespace tessaryn::updatertest
