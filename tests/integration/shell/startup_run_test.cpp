// The whole start-up on the headless desktop: the site chosen, the start-up
// log, the failure boxes and exit codes, and a second copy's hand-off.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "framework/single_instance.h"
#include "integration/shell/startup_fixture.h"

// posix_spawn takes the child's environment as an argument; passing the live environ hands on
// whatever setenv has changed by then.
extern char** environ;

namespace tessaryn::testing {
namespace {

const std::string kStartQuery = "/select-department?return=/mdt&shell=desktop";

std::string production_page() { return "https://" + std::string(settings::kProductionHost) + kStartQuery; }
std::string canary_page() { return "https://" + std::string(settings::kCanaryHost) + kStartQuery; }

// An override that parses wins over the channel file, and without either the choice is production.
// An absent value and an empty one are different cases: nullopt leaves the variable unset or
// writes no file, while "" sets the variable empty.
struct SiteCase {
  const char* name;
  std::optional<std::string> env;      // TESSARYN_RADIO_URL
  std::optional<std::string> channel;  // content of the channel file
  std::string page;                    // the main window's address
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SiteCase; failures then show the row's name.
void PrintTo(const SiteCase& c, std::ostream* os) { *os << c.name; }

class StartupSite : public StartupEnv, public ::testing::WithParamInterface<SiteCase> {};

TEST_P(StartupSite, MainWindowOpensOnChosenSite) {
  const SiteCase& c = GetParam();
  if (c.env) ::setenv("TESSARYN_RADIO_URL", c.env->c_str(), 1);
  if (c.channel) write_channel_file(*c.channel);
  auto main = start_main();
  EXPECT_EQ(main.spec.url.href(), c.page);
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
}

// An override keeps its scheme, user, port and fragment but loses its own path and query:
// /desktop-radio?x=1#top ends as the start query plus #top. The channel word may have blanks and
// mixed case, yet a byte order mark or a bad byte means production. The mark is a string literal
// of its own because \xBF directly before canary would take the c and the a as further hex digits.
INSTANTIATE_TEST_SUITE_P(
    Choice, StartupSite,
    ::testing::Values(
        SiteCase{"NoFileIsProduction", std::nullopt, std::nullopt, production_page()},
        SiteCase{"CanaryFile", std::nullopt, "canary\n", canary_page()},
        SiteCase{"PaddedMixedCaseCanary", std::nullopt, "  CaNaRy\r\n", canary_page()},
        SiteCase{"ProductionFile", std::nullopt, "production\n", production_page()},
        SiteCase{"ByteOrderMarkIsProduction", std::nullopt, "\xEF\xBB\xBF" "canary\n", production_page()},
        SiteCase{"NotUtf8IsProduction", std::nullopt, "cana\xFFry", production_page()},
        SiteCase{"EnvOverridesCanary", "http://user@127.0.0.1:8123/desktop-radio?x=1#top", "canary\n",
                 "http://user@127.0.0.1:8123" + kStartQuery + "#top"},
        SiteCase{"EnvAnyScheme", "tessaryn-test://site.example/", std::nullopt,
                 "tessaryn-test://site.example" + kStartQuery},
        SiteCase{"EnvNotAUrlLeavesChannel", "not a url", "canary\n", canary_page()},
        SiteCase{"EmptyEnvLeavesChannel", "", "canary\n", canary_page()}),
    [](const auto& row) { return std::string(row.param.name); });

// What can stand at the channel or the log path instead of a small regular
// file: setup goes on at once, on production, and reads no more than it needs.
struct NotAFileCase {
  const char* name;
  bool at_log;  // else at the channel path
  // Opening a FIFO waits for the other end, /dev/zero never comes to an end, and the large file
  // begins with a valid word, so each trips a plain read in another way.
  enum Kind { Fifo, LinkToZero, Large } kind;
};

void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }

// The process's memory in use now and at its peak since the last reset, in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    // Each line starts with its key and a colon, as in "VmHWM: 5120 kB". The stream reads just the
    // key, and the rest of a line with another key is skipped; -1 comes back when none matches.
    if (key == std::string(field) + ":") {
      in >> value;
      break;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return value;
}

class StartupNotAFile : public StartupEnv, public ::testing::WithParamInterface<NotAFileCase> {};

TEST_P(StartupNotAFile, SetupCompletesOnProductionWithBoundedMemory) {
  const NotAFileCase& c = GetParam();
  std::filesystem::create_directories(app_dir());
  const auto path = c.at_log ? log_path() : channel_path();
  switch (c.kind) {
    case NotAFileCase::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case NotAFileCase::LinkToZero:
      std::filesystem::create_symlink("/dev/zero", path);
      break;
    case NotAFileCase::Large: {
      // The word, then 50 MB of blanks: read whole it would say canary.
      std::ofstream out(path, std::ios::binary);
      out << "canary";
      // 800 blocks of 65,536 blanks make 52,428,800 bytes, which is over the 32 MB allowed below:
      // reading it whole would fail the memory check as well as give the wrong site.
      const std::string blanks(1 << 16, ' ');
      for (int i = 0; i < 800; ++i) out << blanks;
      break;
    }
  }
  // VmHWM otherwise covers the whole life of the process, so an earlier case's peak would be
  // counted against this one. The reset comes after the files are made, which keeps their cost out
  // of the measure.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long rss_before = status_kb("VmRSS");
  const auto before = std::chrono::steady_clock::now();

  auto main = start_main();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(main.spec.url.href(), production_page());
  EXPECT_NE(captured_stderr().find("[tessaryn-startup] setup complete\n"), std::string::npos) << captured_stderr();
  EXPECT_LT(status_kb("VmHWM") - rss_before, 32 * 1024) << "kB more at the peak";
  if (c.at_log) {
    EXPECT_TRUE(std::filesystem::is_fifo(path));
  }
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StartupNotAFile,
    ::testing::Values(NotAFileCase{"ChannelFifo", false, NotAFileCase::Fifo},
                      NotAFileCase{"ChannelLinkToDevZero", false, NotAFileCase::LinkToZero},
                      NotAFileCase{"Channel50MB", false, NotAFileCase::Large},
                      NotAFileCase{"LogFifo", true, NotAFileCase::Fifo}),
    [](const auto& row) { return std::string(row.param.name); });

using StartupRun = StartupEnv;

// Returns the messages of a log whose lines look like "[1700000000.123] setup start"; here the
// seconds are 1700000000 and the message is "setup start". Both bounds are inclusive whole
// seconds, and the milliseconds are not compared.
std::vector<std::string> log_messages(const std::string& log, std::chrono::seconds from, std::chrono::seconds to) {
  static const std::regex line(R"(\[([0-9]+)\.([0-9]{3})\] (.*))");
  std::vector<std::string> messages;
  for (const auto& text : split_lines(log)) {
    std::smatch m;
    // regex_match needs the whole line to fit. A malformed line is reported but skipped, so the
    // others are still checked.
    if (!std::regex_match(text, m, line)) {
      ADD_FAILURE() << "malformed log line: " << text;
      continue;
    }
    const long long secs = std::stoll(m[1]);
    EXPECT_TRUE(secs >= from.count() && secs <= to.count()) << text;
    EXPECT_NE(m[1].str().front(), '0') << text;
    messages.push_back(m[3]);
  }
  return messages;
}

// Cuts to whole seconds as the log's first field does, so a line written in the same second as
// `before` still counts as in range.
std::chrono::seconds now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
}

TEST_F(StartupRun, LogsEachStepWithTimeStamps) {
  // The log is written only where the data folder already exists; the next test is the opposite
  // case.
  std::filesystem::create_directories(app_dir());
  const auto before = now_secs();
  start_main({"tessaryn", "tessaryn://nav?to=/mdt/units"});
  ASSERT_TRUE(desk().wait_until([&] { return read_file(log_path()).find("setup complete") != std::string::npos; }));
  const auto after = now_secs();

  EXPECT_EQ(log_messages(read_file(log_path()), before, after),
            (std::vector<std::string>{"setup start", "main window created", "setup complete"}));
  const std::string err = captured_stderr();
  EXPECT_NE(err.find("[tessaryn-startup] setup start\n[tessaryn-startup] main window created\n"
                     "[tessaryn-startup] setup complete\n"),
            std::string::npos);

  // The start-up link was handled once the main window existed.
  const auto main = desk().window_state("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(std::any_of(main->navigations.begin(), main->navigations.end(),
                          [](const std::string& url) { return url.find("/mdt/units") != std::string::npos; }));

  // The background threads run: the hotkey poll asks the main page for its settings.
  EXPECT_TRUE(desk().wait_until(
      [] {
        auto now = desk().window_state("main");
        return now && !now->scripts.empty();
      },
      3s));

  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
  EXPECT_TRUE(desk().message_boxes().empty());
}

TEST_F(StartupRun, FirstStartLogsOnlyToStandardError) {
  start_main();
  ASSERT_TRUE(desk().wait_until(
      [&] { return captured_stderr().find("[tessaryn-startup] setup complete\n") != std::string::npos; }));
  EXPECT_FALSE(std::filesystem::exists(log_path()));
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(StartupRun, NoDataFolderLeavesNoLogTrace) {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  write_channel_file("canary\n");  // not reachable without a data folder
  // The file lies below root_, where the fixture wrote it, but with both variables gone the
  // program has no path to it: canary is on disk and production is chosen.
  auto main = start_main();
  EXPECT_EQ(main.spec.url.href(), production_page());
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
  // Even standard error gets no start-up lines in this case, unlike on a first start.
  EXPECT_EQ(captured_stderr().find("[tessaryn-startup]"), std::string::npos);
}

TEST_F(StartupRun, WindowFailureShowsHelpAndExits101) {
  std::filesystem::create_directories(app_dir());
  desk().fail_next_creation("web engine missing");
  // start_main would wait for a window that never comes, so plain start() is used once the failure
  // is armed.
  start({"tessaryn", "tessaryn://nav?to=/mdt"});
  EXPECT_EQ(exit_code(), 101);

  // Built once because the box and the FATAL line must carry the same text, down to the blank
  // lines and the reason at the end.
  const std::string help =
      "Tessaryn could not open its window.\n"
      "\n"
      "This is usually missing or broken Microsoft WebView2.\n"
      "\n"
      "Try:\n"
      "\u2022 Reinstall from https://" + std::string(settings::kProductionHost) + "/download\n"
      "\u2022 Install WebView2 Runtime from Microsoft\n"
      "\u2022 Temporarily disable antivirus blocking Tessaryn\n"
      "\n"
      "Details: web engine missing";
  const auto boxes = desk().message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, help);
  EXPECT_EQ(boxes[0].caption, "Tessaryn");
  EXPECT_EQ(boxes[0].flags, 0x10u);

  // The exact list also shows what is missing: setup stops at the window, so "setup complete" is
  // never logged. The lower bound of 0s leaves just the upper one to check.
  EXPECT_EQ(log_messages(read_file(log_path()), 0s, now_secs()),
            (std::vector<std::string>{"setup start", "open_main_window failed: web engine missing"}));
  const std::string err = captured_stderr();
  EXPECT_NE(err.find("[tessaryn-startup] FATAL: " + help + "\n"), std::string::npos);
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: web engine missing"), std::string::npos);
}

TEST_F(StartupRun, BuildFailureShowsBoxAndExits1) {
  std::filesystem::create_directories(app_dir());
  // The single-instance service cannot listen in a folder that does not exist.
  ::setenv("XDG_RUNTIME_DIR", (root_ / "missing" / "run").c_str(), 1);
  start();
  EXPECT_EQ(exit_code(), 1);

  const auto boxes = desk().message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].text.starts_with("Tessaryn failed to start: ")) << boxes[0].text;
  EXPECT_GT(boxes[0].text.size(), std::string_view("Tessaryn failed to start: ").size());
  EXPECT_EQ(boxes[0].caption, "Tessaryn");
  EXPECT_EQ(boxes[0].flags, 0x10u);
  EXPECT_NE(captured_stderr().find("[tessaryn-startup] FATAL: " + boxes[0].text + "\n"), std::string::npos);
  EXPECT_TRUE(desk().windows().empty());
  // The data folder exists, so a missing log means that setup never began; the fatal line reached
  // standard error alone.
  EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(StartupRun, ContextReachesTheServices) {
  start_main();
  fw::AppHandle handle = app();
  ASSERT_TRUE(handle);
  EXPECT_EQ(fw::deep_link_service(handle).scheme, "tessaryn");
  // On a const nlohmann value, operator[] requires the key to exist, so a missing key is not
  // reported as an ordinary mismatch by the checks below.
  const auto& updater = fw::updater_service(handle).config;
  EXPECT_EQ(updater["endpoints"],
            nlohmann::ordered_json::array(
                {"https://" + std::string(settings::kProductionHost) + "/tessaryn-updater/latest-windows.json"}));
  EXPECT_EQ(updater["pubkey"], std::string(settings::kUpdaterPubkey));
  EXPECT_EQ(updater["windows"]["installMode"], "passive");

  const fw::AppContext& context = handle.core().context;
  EXPECT_EQ(context.identifier(), settings::kIdentifier);
  EXPECT_EQ(context.package.name, "Tessaryn");
  EXPECT_EQ(context.package.version, "0.1.61");
  EXPECT_TRUE(context.config["app"]["windows"].empty());
  ASSERT_TRUE(context.default_icon.has_value());
  EXPECT_EQ(context.default_icon->width, 32u);
  EXPECT_EQ(context.default_icon->height, 32u);
  EXPECT_EQ(context.default_icon->rgba.size(), 4096u);
  ASSERT_EQ(context.assets.size(), 1u);
  EXPECT_EQ(context.assets[0].path, "/index.html");
  const std::string page(context.assets[0].bytes);
  EXPECT_TRUE(page.starts_with("<!doctype html>\r\n"));
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"UTF-8\" />"), std::string::npos);
  EXPECT_NE(page.find("<title>Tessaryn Radio</title>"), std::string::npos);
  EXPECT_NE(page.find("<body></body>"), std::string::npos);
  for (std::size_t i = page.find('\n'); i != std::string::npos; i = page.find('\n', i + 1)) {
    EXPECT_EQ(page[i - 1], '\r') << "line feed without carriage return at " << i;
  }
  EXPECT_TRUE(context.access != nullptr);

  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
}

// SetUp tests for this same name and then returns at once, so the second copy keeps the folders of
// the first and reaches the same single-instance endpoint. The two spellings must stay equal.
constexpr const char* kChildVar = "TESSARYN_STARTUP_SECOND_COPY";

TEST_F(StartupRun, SecondCopyHandsOffAndExits0) {
  if (std::getenv(kChildVar) != nullptr) {
    // The second copy: it must end during the build, before any window.
    const int code = headless::run_process([] { shell::run(); }, {"tessaryn", "tessaryn://nav?to=/mdt/units"});
    // _Exit ends the child without TearDown, destructors or googletest's own result, so the parent
    // sees just this code. 70 tells it that a window was made.
    std::_Exit(desk().windows().empty() ? code : 70);
  }

  std::filesystem::create_directories(app_dir());
  start_main();
  ASSERT_TRUE(desk().wait_until([&] { return read_file(log_path()).find("setup complete") != std::string::npos; }));

  // The filter limits the re-executed binary to this one test; without it the child would run the
  // other tests too.
  const std::string filter =
      "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
      "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  ::setenv(kChildVar, "1", 1);
  std::vector<std::string> child_args = {"/proc/self/exe", filter};
  // posix_spawn wants writable pointers ending in a null. They point into child_args, so that
  // vector must not grow or go away until the call.
  std::vector<char*> argv;
  for (auto& a : child_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The variable is set just around this call: the child starts with a copy of environ, and later
  // reads in this process do not see it.
  ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ), 0);
  ::unsetenv(kChildVar);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The running copy got the link and moved its main window.
  EXPECT_TRUE(desk().wait_until([] {
    auto main = desk().window_state("main");
    if (!main) return false;
    for (const auto& url : main->navigations) {
      if (url.find("/mdt/units") != std::string::npos) return true;
    }
    return false;
  }));
  // Only the first copy ran setup.
  const std::string log = read_file(log_path());
  // First and last position agree here only when the line occurs once.
  EXPECT_EQ(log.find("setup start"), log.rfind("setup start"));

  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
}

// A later copy's hand-off that reaches the running copy before its setup has
// run (the loop held at its start, as a debugger would) waits, and is handled
// right after setup: also when FIFOs stand at the log and channel paths, which
// setup reads and writes and must not wait on, or the acknowledged link is lost.
class StartupHandOff : public StartupEnv, public ::testing::WithParamInterface<bool> {};

// The order carries the test: the loop is held, the link is sent and acknowledged, the wake is
// seen pending, and only then is the loop released. Swapping steps would lose the case where the
// hand-off comes before setup.
TEST_P(StartupHandOff, BeforeSetupIsHandledRightAfterIt) {
  const bool fifos = GetParam();
  std::filesystem::create_directories(app_dir());
  if (fifos) {
    ASSERT_EQ(::mkfifo(log_path().c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(channel_path().c_str(), 0600), 0);
  }
  desk().hold_loop_start();
  start();
  ASSERT_TRUE(desk().wait_until([] { return desk().loop_start_held(); }));
  auto path = os::single_instance_endpoint(settings::kIdentifier);
  ASSERT_TRUE(path) << path.error();
  auto sent = fw::detail::send_hand_off(*path, {{"tessaryn", "tessaryn://nav?to=/mdt/units"}, "/"});
  // The acknowledgement arrives although the main loop stands still, so the sender is not kept
  // waiting for setup.
  ASSERT_TRUE(sent && *sent);
  // Acknowledged is not yet queued; without this wait the release could come first and setup run
  // before the hand-off.
  ASSERT_TRUE(desk().wait_until([] { return desk().wake_pending(); })) << "the hand-off was never queued";
  EXPECT_FALSE(desk().window_state("main")) << "setup ran while the loop was held";
  desk().release_loop_start();

  ASSERT_TRUE(desk().wait_until(
      [] {
        auto main = desk().window_state("main");
        return main && std::ranges::any_of(main->navigations,
                                           [](const std::string& url) { return url.ends_with("/mdt/units"); });
      },
      10s))
      << captured_stderr();
  // Reading the log through a FIFO would wait for a writer, so with FIFOs standard error has to
  // serve.
  if (!fifos) {
    const std::string log = read_file(log_path());
    EXPECT_NE(log.find("setup complete"), std::string::npos) << log;
  }
  EXPECT_NE(captured_stderr().find("[tessaryn-startup] setup complete\n"), std::string::npos);
  EXPECT_NE(captured_stderr().find("[tessaryn-startup] single-instance relaunch\n"), std::string::npos);
  EXPECT_EQ(exit_code(1s), -1) << "the running copy ended";
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, StartupHandOff, ::testing::Values(false, true),
                         [](const auto& row) { return row.param ? "FifosAtTheFilePaths" : "RegularFiles"; });

}  // namespace
}  // namespace tessaryn::testing
