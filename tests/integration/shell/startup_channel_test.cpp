// The site-channel commands through the page bridge: reading the file,
// refusing other words, and the switch that rewrites the file and relaunches.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include "integration/shell/startup_fixture.h"

namespace tessaryn::testing {
namespace {

using StartupChannel = StartupEnv;

headless::InvokeResult call(const std::string& key, const std::string& args = "{}") {
  return desk().invoke("main", key, args).get();
}

TEST_F(StartupChannel, GetReportsTheFilesChannel) {
  // The override decides the site, not what the command reports.
  ::setenv("TESSARYN_RADIO_URL", ("https://" + std::string(settings::kCanaryHost) + "/desktop-radio").c_str(), 1);
  start_main();
  struct Case {
    std::optional<std::string> file;
    const char* reply;
  };
  const Case cases[] = {
      {std::nullopt, "\"production\""}, {"canary\n", "\"canary\""},       {" CANARY\t", "\"canary\""},
      {"production", "\"production\""}, {"canary\xFF", "\"production\""}, {"", "\"production\""},
      {"beta\n", "\"production\""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(channel_path());
    if (c.file) write_channel_file(*c.file);
    auto result = call("get_desktop_site_channel");
    EXPECT_TRUE(result.answered && result.ok);
    EXPECT_EQ(result.json, c.reply) << c.file.value_or("(no file)");
  }
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(StartupChannel, SetRefusesOtherWords) {
  write_channel_file("production\n");
  start_main();
  for (const char* word : {"beta", "", "   ", "canary production", "Canary!", "prod"}) {
    auto result = call("set_desktop_site_channel", nlohmann::json{{"channel", word}}.dump());
    EXPECT_TRUE(result.answered) << word;
    EXPECT_FALSE(result.ok) << word;
    EXPECT_EQ(result.json, "\"channel must be production or canary\"") << word;
  }
  EXPECT_EQ(read_file(channel_path()), "production\n");
  EXPECT_TRUE(desk().spawned_processes().empty());
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(StartupChannel, SetWritesWordAndRelaunchesWithoutLinks) {
  // No data folder yet: the command creates it.
  start_main({"tessaryn", "--verbose", "tessaryn://auth?token=secret", "  TESSARYN://nav?to=/mdt", "last"});
  ASSERT_FALSE(std::filesystem::exists(app_dir()));

  auto pending = desk().invoke("main", "set_desktop_site_channel", R"({"channel":"  Canary "})");
  EXPECT_EQ(exit_code(), 0);
  EXPECT_EQ(read_file(channel_path()), "canary\n");
  const auto spawned = desk().spawned_processes();
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_FALSE(spawned[0].exe.empty());
  EXPECT_EQ(spawned[0].args, (std::vector<std::string>{"--verbose", "last"}));
  // The page gets no answer: the process has ended.
  EXPECT_FALSE(pending.get().answered);
}

// Whatever was left at the temporary file's path (here a FIFO, whose open
// for writing would wait for a reader) does not hold the switch.
TEST_F(StartupChannel, SetReplacesWhatStandsAtTheTemporaryPath) {
  start_main();
  std::filesystem::create_directories(channel_path().parent_path());
  std::filesystem::path temp = channel_path();
  temp += ".tmp";
  ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
  desk().fail_next_spawn("Permission denied");
  auto result = call("set_desktop_site_channel", R"({"channel":"canary"})");
  EXPECT_TRUE(result.answered);
  EXPECT_EQ(read_file(channel_path()), "canary\n");
  EXPECT_FALSE(std::filesystem::exists(temp));
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
}

// The switch whose new copy cannot be started: the word is kept, the page
// gets the failure line, and this copy goes on.
TEST_F(StartupChannel, SetWhoseRelaunchFailsKeepsTheProgramRunning) {
  start_main();
  desk().fail_next_spawn("Permission denied");
  auto result = call("set_desktop_site_channel", R"({"channel":"canary"})");
  EXPECT_TRUE(result.answered);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.json, "\"failed to restart: Permission denied\"");
  EXPECT_EQ(read_file(channel_path()), "canary\n");
  EXPECT_EQ(exit_code(1s), -1) << "the program ended";
  EXPECT_NE(captured_stderr().find("failed to restart: Permission denied\n"), std::string::npos);
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
}

// A write that stops part-way (here at a file size limit of 3 bytes, as on a
// full disk) fails with the system's text and leaves the old choice whole:
// no half-written word, no temporary file, no restart.
TEST_F(StartupChannel, FailedWriteKeepsTheOldFile) {
  write_channel_file("production\n");
  start_main();
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = call("set_desktop_site_channel", R"({"channel":"canary"})");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_TRUE(result.answered);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.json, "\"File too large (os error 27)\"");
  EXPECT_EQ(read_file(channel_path()), "production\n");
  for (const auto& entry : std::filesystem::directory_iterator(channel_path().parent_path()))
    EXPECT_FALSE(entry.path().filename().native().starts_with("tessaryn_desktop_site_channel.txt."))
        << entry.path();
  EXPECT_TRUE(desk().spawned_processes().empty());
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
}

// A channel file that cannot be read (here the path is a folder, so reading
// fails) counts as no word: production, silently, and the program goes on.
TEST_F(StartupChannel, UnreadableFileMeansProductionSilently) {
  std::filesystem::create_directories(channel_path());
  const auto main = start_main();
  EXPECT_EQ(main.url, "https://" + std::string(settings::kProductionHost) +
                          "/select-department?return=/mdt&shell=desktop");
  auto result = call("get_desktop_site_channel");
  EXPECT_TRUE(result.answered && result.ok);
  EXPECT_EQ(result.json, "\"production\"");
  EXPECT_EQ(exit_code(1s), -1) << "the program ended";
  for (const auto& line : split_lines(captured_stderr())) {
    EXPECT_EQ(line.find("channel"), std::string::npos) << line;
    EXPECT_EQ(line.find("file"), std::string::npos) << line;
  }
  desk().request_close("main");
  EXPECT_EQ(exit_code(), 0);
}

}  // namespace
}  // namespace tessaryn::testing
