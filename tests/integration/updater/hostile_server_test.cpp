// The update service against an endpoint that misbehaves on purpose: over
// TLS, set up as a release build is (https only), it redirects to plain http,
// sends bodies that never end or stall, never completes the handshake or
// never answers, nests its JSON without end, loses a body, and offers an
// installer that cannot be installed.
#include <algorithm>
#include <chrono>
#include <future>

#include "framework/runtime.h"
#include "unit/updater/zip_archive.h"
#include "update_fixture.h"

namespace tessaryn::updatertest {
namespace {

using Clock = std::chrono::steady_clock;

struct Row {
  std::vector<std::string> endpoints;  // paths on the TLS server
  std::string line;                    // the start of the last updater line, without the tag
  std::string cause = {};              // a text that line also holds
};

class HostileServerTest : public UpdateTest {
 protected:
  // Runs the task once per row against the TLS server; no row may start an
  // installer or take longer than `bound`.
  void run_rows(const std::vector<Row>& rows, std::chrono::seconds bound = std::chrono::seconds(20)) {
    for (const auto& row : rows) {
      std::vector<std::string> urls;
      for (const auto& path : row.endpoints) urls.push_back(tls_base() + path);
      configure_https(urls);
      const auto started = Clock::now();
      EXPECT_FALSE(run_task()) << row.endpoints[0];
      EXPECT_LT(Clock::now() - started, bound) << row.endpoints[0];
      const auto lines = updater_lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().starts_with(kLine + row.line)) << row.endpoints[0] << ": " << lines.back();
      EXPECT_NE(lines.back().find(row.cause), std::string::npos) << row.endpoints[0] << ": " << lines.back();
    }
    EXPECT_TRUE(os_desktop().shell_executions().empty());
  }

  std::size_t asked_for(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r["path"] == path;
    return n;
  }
};

TEST_F(HostileServerTest, HttpsIsNeverLeftForPlainHttp) {
  launch();
  const std::string artifact = installer(200);
  const auto to = [](const std::string& location) {
    return nlohmann::json{{"status", 302}, {"headers", {{"Location", location}}}};
  };
  serve({{"/latest.json", {{"body", manifest("0.1.61", "@HTTPS@/installer.exe", artifact)}}},
         {"/moved.json", to("@HTTPS@/latest.json")},
         {"/downgraded.json", to("@HTTP@/latest.json")},
         {"/plain-download.json", {{"body", manifest("0.2.0", "@HTTP@/installer.exe", artifact)}}},
         {"/downgraded-download.json", {{"body", manifest("0.2.0", "@HTTPS@/moved.exe", artifact)}}},
         {"/moved.exe", to("@HTTP@/installer.exe")},
         {"/installer.exe", file_route("installer.exe", artifact)}},
        true);
  run_rows({
      {{"/moved.json"}, "up to date"},
      {{"/downgraded.json"}, "check failed: InsecureTransportProtocol"},
      // A refused redirect is a failed request: the next endpoint is asked.
      {{"/downgraded.json", "/latest.json"}, "up to date"},
      {{"/plain-download.json"}, "install failed: InsecureTransportProtocol"},
      {{"/downgraded-download.json"}, "install failed: InsecureTransportProtocol"},
  });
  for (const auto& r : requests()) EXPECT_EQ(r["scheme"], "https") << r["path"];
  EXPECT_TRUE(update_folders().empty());

  // Only with insecure transport switched on is the plain redirect followed.
  configure({tls_base() + "/downgraded.json"});
  fw::updater_service(app()).config["dangerousAcceptInvalidCerts"] = true;
  EXPECT_FALSE(run_task());
  EXPECT_EQ(updater_lines().back(), kLine + "up to date");
  EXPECT_EQ(requests().back()["scheme"], "http");
}

TEST_F(HostileServerTest, EachRequestTakesTheProxyOfItsOwnScheme) {
  launch();
  const std::string artifact = installer(100);
  serve({{"/moved.json", {{"status", 302}, {"headers", {{"Location", "http://updates.invalid/latest.json"}}}}},
         {"/latest.json", {{"body", manifest("0.1.61", "@HTTPS@/installer.exe", artifact)}}}},
        true);
  // No proxy for https; the plain server stands in as the http proxy, so the
  // redirected request reaches a host that exists only behind it.
  ::setenv("HTTP_PROXY", base().c_str(), 1);
  configure({tls_base() + "/moved.json"});
  fw::updater_service(app()).config["dangerousAcceptInvalidCerts"] = true;
  EXPECT_FALSE(run_task());
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(updater_lines().back(), kLine + "up to date");
  const auto asked = requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["scheme"], "https");
  EXPECT_EQ(asked[1]["scheme"], "http");
  EXPECT_EQ(asked[1]["target"], "http://updates.invalid/latest.json");
}

TEST_F(HostileServerTest, EndlessAndStalledBodiesAreEnded) {
  launch();
  // The installer bound is lowered so that reaching it stays cheap; the
  // manifest's is the program's own.
  updater::transfer_bounds().installer_bytes = 4 << 20;
  updater::transfer_bounds().low_speed_seconds = 2;
  const std::string artifact = installer(1000);
  const auto offering = [&](const std::string& path) {
    return nlohmann::json{{"body", manifest("0.2.0", "@HTTPS@" + path, artifact)}};
  };
  auto stalled_installer = file_route("installer.exe", artifact);
  stalled_installer["stall_after"] = 100;
  serve({{"/endless.json", {{"endless", true}}},
         {"/stalled.json", {{"body", manifest("0.2.0", "@HTTPS@/x.exe", artifact)}, {"stall_after", 10}}},
         {"/announced.json", {{"body", "{}"}, {"length", "2000000"}}},
         {"/endless-download.json", offering("/endless.exe")},
         {"/endless.exe", {{"endless", true}}},
         {"/stalled-download.json", offering("/stalled.exe")},
         {"/stalled.exe", stalled_installer},
         {"/announced-download.json", offering("/announced.exe")},
         {"/announced.exe", {{"body", "MZ"}, {"length", "5000000"}}}},
        true);
  run_rows({
      {{"/endless.json"}, "check failed: HttpClient(HttpError { kind: Body", "the body is longer than 1048576 bytes"},
      {{"/announced.json"}, "check failed: HttpClient(HttpError { kind: Body", "the body is longer than 1048576 bytes"},
      {{"/stalled.json"}, "check failed: HttpClient(HttpError { kind: Body", "too slow"},
      {{"/endless-download.json"}, "install failed: HttpClient(HttpError { kind: Body", "longer than 4194304 bytes"},
      {{"/announced-download.json"}, "install failed: HttpClient(HttpError { kind: Body", "longer than 4194304 bytes"},
      {{"/stalled-download.json"}, "install failed: HttpClient(HttpError { kind: Body", "too slow"},
  });
  EXPECT_TRUE(update_folders().empty());
}

TEST_F(HostileServerTest, NestedManifestIsRefusedWithTheParseError) {
  launch();
  const std::string artifact = installer(100);
  const std::size_t depth = 200000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  // 127 levels inside the manifest object: as deep as outside JSON may go.
  const std::string at_bound = std::string(127, '[') + std::string(127, ']');
  const std::string ok_manifest = manifest("0.1.70", "@HTTPS@/installer.exe", artifact);
  serve({{"/deep.json", {{"body", deep}}},
         {"/at-bound.json", {{"body", ok_manifest.substr(0, ok_manifest.size() - 1) + ",\"deep\":" + at_bound + "}"}}},
         {"/latest.json", {{"body", ok_manifest}}}},
        true);
  const std::string refused = "parse error: arrays and objects nest deeper than 128 levels";
  // The body is not JSON the program takes: the check ends there.
  run_rows({{{"/deep.json", "/latest.json"}, "check failed: HttpClient(HttpError { kind: Decode", refused}});
  EXPECT_EQ(asked_for("/latest.json"), 0u);

  // The page's check gets the same error, and a manifest at the bound whole.
  configure_https({tls_base() + "/deep.json"});
  auto answer = page_call("plugin:updater|check");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find(refused), std::string::npos) << answer.json;
  configure_https({tls_base() + "/at-bound.json"});
  answer = page_call("plugin:updater|check");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(nlohmann::json::parse(answer.json)["rawJson"]["deep"].dump(), at_bound);
}

TEST_F(HostileServerTest, BodyLostBeforeItsFirstByteEndsTheCheck) {
  launch();
  const std::string artifact = installer(100);
  serve({{"/lost.json", {{"body", ""}, {"length", "1000"}}},
         {"/hung-up.json", {{"no_answer", true}}},
         {"/latest.json", {{"body", manifest("0.1.61", "@HTTPS@/installer.exe", artifact)}}}},
        true);
  // A head with no body after it: the body failed, no other endpoint is asked.
  run_rows({{{"/lost.json", "/latest.json"}, "check failed: HttpClient(HttpError { kind: Body"}});
  EXPECT_EQ(asked_for("/latest.json"), 0u);
  // No answer at all: the request failed, and the next endpoint is asked.
  run_rows({{{"/hung-up.json", "/latest.json"}, "up to date"}});
  EXPECT_EQ(asked_for("/latest.json"), 1u);
}

TEST_F(HostileServerTest, FailedInstallsLeaveNothingBehindAndTheProgramKeepsRunning) {
  launch();
  const auto zip = [](const std::vector<std::pair<std::string, std::string>>& files) {
    const auto bytes = updater::make_zip(files);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string exe = installer(300);
  struct Row {
    std::string what;
    std::string artifact;
    std::function<void()> desktop;  // set up before the row runs
    std::string line;               // the start of the last updater line, without the tag
  };
  const Row rows[] = {
      {"not an installer", "hello", {}, "install failed: InvalidUpdaterFormat"},
      {"broken archive", std::string("PK\x03\x04 not really an archive", 27), {}, "install failed: Extract("},
      {"archive without an installer", zip({{"readme.txt", "read me"}}), {}, "install failed: BinaryNotFoundInArchive"},
      {"archive entry outside its folder", zip({{"../escape.exe", "MZ"}}), {}, "install failed: Extract("},
      {"installer that cannot be written", zip({{"setup.exe/", ""}, {"setup.exe", "MZ"}}), {}, "install failed: Io(Os {"},
      {"installer that does not start", exe,
       [] { os_desktop().fail_next(headless::OsFn::ShellExecute, os::ERROR_BAD_EXE_FORMAT); },
       "install failed: Io(Os { code: 193, kind: Uncategorized, message: \"%1 is not a valid Win32 application.\" })"},
      // As on linux, where a Windows installer would run only under Wine.
      {"desktop that does not start Windows programs", exe, [] { os_desktop().set_starts_windows_programs(false); },
       "install failed: Io(Custom { kind: Unsupported, error: \"a Windows installer is not started on this system\" })"},
  };
  nlohmann::json routes = nlohmann::json::object();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::string name = "/r" + std::to_string(i);
    routes[name + ".json"] = {{"body", manifest("0.2.0", "@HTTPS@" + name + ".exe", rows[i].artifact)}};
    routes[name + ".exe"] = file_route("r" + std::to_string(i) + ".exe", rows[i].artifact);
  }
  serve(routes, true);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    if (row.desktop) row.desktop();
    configure_https({tls_base() + "/r" + std::to_string(i) + ".json"});
    EXPECT_FALSE(run_task()) << row.what;
    const auto lines = updater_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(kLine + row.line)) << row.what << ": " << lines.back();
    EXPECT_TRUE(update_folders().empty()) << row.what;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.parent_path() / "escape.exe"));
  EXPECT_TRUE(os_desktop().shell_executions().empty());
  EXPECT_TRUE(window("main").visible);
  auto still_answering = page_call("plugin:updater|check");
  EXPECT_TRUE(still_answering.ok) << still_answering.json;

  // Once the installer can start, the program ends.
  os_desktop().set_starts_windows_programs(true);
  EXPECT_TRUE(run_task());
  EXPECT_EQ(ended(), 0);
  EXPECT_EQ(os_desktop().shell_executions().size(), 1u);
}

TEST_F(HostileServerTest, StalledEndpointsAreGivenUpOnInTime) {
  launch();
  SilentServer silent;
  // The program's limits (15 s to connect, 60 s for a check's request),
  // lowered so that the rows run quickly.
  updater::transfer_bounds().connect_ms = 500;
  updater::transfer_bounds().check_request_ms = 1500;
  const std::string artifact = installer(100);
  // Each hop answers well within the limit; the four together do not.
  const auto hop = [](const std::string& next) {
    return nlohmann::json{{"status", 302}, {"wait", 0.6}, {"headers", {{"Location", "@HTTPS@" + next}}}};
  };
  serve({{"/silent.json", {{"wait", 600}}},
         {"/hop1.json", hop("/hop2.json")},
         {"/hop2.json", hop("/hop3.json")},
         {"/hop3.json", hop("/hop4.json")},
         {"/hop4.json", hop("/latest.json")},
         {"/latest.json", {{"body", manifest("0.1.61", "@HTTPS@/installer.exe", artifact)}}},
         {"/silent-download.json", {{"body", manifest("0.2.0", silent.url("/installer.exe"), artifact)}}}},
        true);
  struct Row {
    std::string what;
    std::string endpoint;
    std::string line;  // the start of the last updater line, without the tag
    std::chrono::milliseconds limit;
  };
  const Row rows[] = {
      {"no TLS handshake", silent.url("/latest.json"), "check failed: HttpClient(HttpError { kind: Request", 500ms},
      {"no answer after the handshake", tls_base() + "/silent.json", "check failed: HttpClient(HttpError { kind: Request",
       1500ms},
      {"redirects that take too long together", tls_base() + "/hop1.json",
       "check failed: HttpClient(HttpError { kind: Request", 1500ms},
      // The download is bounded by its speed, not as a whole; its connection is.
      {"download without a TLS handshake", tls_base() + "/silent-download.json",
       "install failed: HttpClient(HttpError { kind: Request", 500ms},
  };
  for (const auto& row : rows) {
    configure_https({row.endpoint});
    const auto started = Clock::now();
    EXPECT_FALSE(run_task()) << row.what;
    const auto took = Clock::now() - started;
    EXPECT_GE(took, row.limit * 9 / 10) << row.what;
    EXPECT_LT(took, row.limit + 3s) << row.what;
    const auto lines = updater_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(kLine + row.line)) << row.what << ": " << lines.back();
  }
  EXPECT_EQ(silent.connections(), 2u);
}

TEST_F(HostileServerTest, ConcurrentChecksShareOneExchangeAndOverlayCommandsStillAnswer) {
  launch();
  SilentServer silent;
  // Long enough for the overlay commands below to be asked while the checks wait.
  constexpr auto stall = 8s;
  updater::transfer_bounds().connect_ms = std::chrono::milliseconds(stall).count();
  configure_https({silent.url("/latest.json")});
  // At least as many as the pool has workers, so that checks holding one
  // each would leave none.
  const std::size_t count = std::max<std::size_t>(8, fw::worker_count());
  const auto started = Clock::now();
  std::vector<std::future<headless::InvokeResult>> checks;
  for (std::size_t i = 0; i < count; ++i) checks.push_back(desk().invoke("main", "plugin:updater|check", "{}"));
  updater::spawn_updater_task(app());

  for (const std::string key : {"ensure_gps_hud_overlay", "ensure_phone_overlay", "toggle_radio_overlay",
                                "hide_radio_overlay", "ensure_dispatch_hud_overlay"}) {
    const auto asked = Clock::now();
    auto answer = page_call(key);
    EXPECT_TRUE(answer.ok) << key << ": " << answer.json;
    EXPECT_LT(Clock::now() - asked, 2s) << key;
  }
  ASSERT_EQ(checks.back().wait_for(0s), std::future_status::timeout) << "the checks ended before the overlays were asked";

  std::optional<std::string> error;
  for (auto& check : checks) {
    ASSERT_EQ(check.wait_until(started + stall + 5s), std::future_status::ready);
    const auto answer = check.get();
    EXPECT_FALSE(answer.ok);
    if (!error) error = answer.json;
    EXPECT_EQ(answer.json, *error);
  }
  EXPECT_NE(error->find("HTTP request error for url (https://127.0.0.1:"), std::string::npos) << *error;
  // The update task waited for the same exchange.
  EXPECT_TRUE(desk().wait_until([&] {
    const auto lines = updater_lines();
    return !lines.empty() && lines.back().starts_with(kLine + "check failed: HttpClient(HttpError { kind: Request");
  }));
  EXPECT_EQ(silent.connections(), 1u);

  // A check asked for once that one has ended asks again.
  updater::transfer_bounds().connect_ms = 200;
  EXPECT_FALSE(page_call("plugin:updater|check").ok);
  EXPECT_EQ(silent.connections(), 2u);
}

TEST_F(HostileServerTest, PageCheckEntriesAreDroppedAndIdsChecked) {
  launch();
  const std::string artifact = installer(100);
  serve({{"/latest.json", {{"body", manifest("0.2.0", "@BASE@/installer.exe", artifact)}}},
         {"/installer.exe", file_route("installer.exe", artifact)}});
  configure({base() + "/latest.json"});
  const auto offer = [] {
    auto answer = page_call("plugin:updater|check");
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.ok ? nlohmann::json::parse(answer.json)["rid"] : nlohmann::json();
  };
  const auto download = [](const std::string& rid) { return page_call("plugin:updater|download", "{\"rid\":" + rid + "}"); };
  const std::string unknown = json_text("no offered update with this rid");

  const auto first = offer();
  for (const std::string rid : {"0", "-1", "1.5", "1e300", "18446744073709551616", "9007199254740993"}) {
    auto answer = download(rid);
    EXPECT_FALSE(answer.ok) << rid;
    EXPECT_EQ(answer.json, unknown) << rid;
  }
  // Offers the page never takes up are not kept without end.
  for (int i = 0; i < 8; ++i) (void)offer();
  EXPECT_EQ(download(first.dump()).json, unknown);

  // A finished install is dropped, also when it failed.
  const auto last = offer();
  os_desktop().fail_next(headless::OsFn::ShellExecute, os::ERROR_BAD_EXE_FORMAT);
  auto failed = page_call("plugin:updater|download_and_install", "{\"rid\":" + last.dump() + "}");
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.json.find("not a valid Win32 application"), std::string::npos) << failed.json;
  EXPECT_EQ(download(last.dump()).json, unknown);
  EXPECT_TRUE(update_folders().empty());
}

}  // namespace
}  // namespace tessaryn::updatertest
