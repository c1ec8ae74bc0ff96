// The update's last step on Win32: the verified download is placed in a new
// update folder under the user's temporary folder and started through the
// shell. A recorder program stands in for the installer (and for msiexec) and
// writes down how it was started: which program, in which folder, with which
// command line. A start that fails is an Io error with the system's reason,
// leaves no update folder behind and lets the program run on.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "framework/app.h"
#include "integrations/updater/installer_launch.h"
#include "unit/updater/portable_env.h"

namespace tessaryn::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The folder of this test program, where the recorder is built too.
fs::path own_folder() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path();
}

const std::string kMsiSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

// What the recorder wrote down.
struct Record {
  fs::path program;
  fs::path folder;
  std::string command_line;
  std::vector<std::string> args;  // after the program
};

// How one call of install_update ended.
struct Outcome {
  std::optional<int> exit_code;     // the process ended with this code
  bool hook_ran = false;            // the pre-exit clean-up ran
  std::optional<std::string> error; // the debug form of the error returned
};

class InstallerLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tsu-launch-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(root_);
    for (const auto& dir : {tmp(), work(), system_root() / "System32"}) fs::create_directories(dir);
    // The user's temporary folder, as GetTempPathW reads it.
    using testing::set_env;
    set_env("TMP", tmp().string());
    set_env("TEMP", tmp().string());
    set_env("TESSARYN_RECORD", record_file().string());
    set_env("SYSTEMROOT", system_root().string());
    previous_folder_ = fs::current_path();
    fs::current_path(work());
  }
  void TearDown() override {
    fs::current_path(previous_folder_);
    // A recorder that has just written its record may still hold its file open.
    std::error_code ec;
    for (int i = 0; i < 100 && (fs::remove_all(root_, ec), fs::exists(root_)); ++i) std::this_thread::sleep_for(50ms);
  }

  fs::path tmp() const { return root_ / "tmp"; }
  fs::path work() const { return root_ / "work folder"; }
  fs::path system_root() const { return root_ / "windows"; }
  fs::path record_file() const { return root_ / "record.txt"; }
  static fs::path recorder() { return own_folder() / "installer_recorder.exe"; }
  static std::string recorder_bytes() { return read_file(recorder()); }

  Outcome install(InstallMode mode, std::vector<std::string> process_args, std::vector<std::string> installer_args,
                  std::span<const std::uint8_t> bytes) {
    Outcome outcome;
    Update update;
    update.version = "0.1.62";
    update.app_name = "Tessaryn";
    update.config.install_mode = mode;
    update.process_args = std::move(process_args);
    update.installer_args = std::move(installer_args);
    update.pre_exit_hook = [&outcome] { outcome.hook_ran = true; };
    try {
      auto result = install_update(update, bytes);
      if (!result) outcome.error = updater_error_debug_text(result.error());
    } catch (const fw::ProcessExit& e) {
      outcome.exit_code = e.code;
    }
    return outcome;
  }

  std::optional<Record> wait_for_record() const {
    for (int i = 0; i < 400 && !fs::exists(record_file()); ++i) std::this_thread::sleep_for(50ms);
    if (!fs::exists(record_file())) return std::nullopt;
    std::istringstream in(read_file(record_file()));
    Record r;
    std::string line;
    std::getline(in, line);
    r.program = fs::path(line);
    std::getline(in, line);
    r.folder = fs::path(line);
    std::getline(in, r.command_line);
    while (std::getline(in, line)) r.args.push_back(line);
    fs::remove(record_file());
    return r;
  }

  std::vector<fs::path> update_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp())) out.push_back(e.path());
    return out;
  }

  fs::path root_, previous_folder_;
};

TEST_F(InstallerLaunch, StartsTheInstallerWithItsArgumentsThenEnds) {
  const std::string exe = recorder_bytes();
  ASSERT_TRUE(exe.starts_with("MZ"));
  // msiexec is the recorder too, where SYSTEMROOT says the system lies.
  fs::copy_file(recorder(), system_root() / "System32" / "msiexec.exe");
  const std::string msi = kMsiSignature + std::string(56, '\0');
  const std::string program = R"(C:\Program Files\Tessaryn\tessaryn.exe)";

  struct Case {
    std::string name;
    const std::string& bytes;
    InstallMode mode;
    std::vector<std::string> process_args;
    std::vector<std::string> installer_args;
    std::string parameters;         // as the installer's command line ends; @FILE@: the placed file
    std::vector<std::string> args;  // as the installer splits them; @FILE@ likewise
  };
  const Case cases[] = {
      {"nsis passive", exe, InstallMode::Passive,
       {program, "tessaryn://open/unit 7", "", "a\"b", R"(C:\My Files\)", "--flag=x"}, {"/D=C:\\Games"},
       R"(/P /R /UPDATE /ARGS "tessaryn://open/unit 7" "" a\"b "C:\My Files\\" --flag=x /D=C:\Games)",
       {"/P", "/R", "/UPDATE", "/ARGS", "tessaryn://open/unit 7", "", "a\"b", R"(C:\My Files\)", "--flag=x",
        "/D=C:\\Games"}},
      {"nsis quiet", exe, InstallMode::Quiet, {program}, {}, "/S /R /UPDATE /ARGS",
       {"/S", "/R", "/UPDATE", "/ARGS"}},
      {"nsis basic ui", exe, InstallMode::BasicUi, {program, "tab\there"}, {}, "/UPDATE /ARGS \"tab\there\"",
       {"/UPDATE", "/ARGS", "tab\there"}},
      {"msi passive", msi, InstallMode::Passive, {program, "tessaryn://open/unit 7", "--flag=some value", "a\"b"},
       {"TARGETDIR=C:\\Games"},
       R"(/i "@FILE@" /passive /promptrestart TARGETDIR=C:\Games AUTOLAUNCHAPP=True )"
       R"(LAUNCHAPPARGS="""tessaryn://open/unit 7"" --flag=""some value"" ""a""""b""")",
       {"/i", "@FILE@", "/passive", "/promptrestart", "TARGETDIR=C:\\Games", "AUTOLAUNCHAPP=True"}},
      {"msi quiet", msi, InstallMode::Quiet, {program}, {},
       R"(/i "@FILE@" /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")",
       {"/i", "@FILE@", "/quiet", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS="}},
      {"msi basic ui", msi, InstallMode::BasicUi, {program}, {},
       R"(/i "@FILE@" /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")",
       {"/i", "@FILE@", "/qb+", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS="}},
  };
  const std::regex folder_name("Tessaryn-0\\.1\\.62-updater-[A-Za-z0-9]{6}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool is_msi = c.bytes.starts_with(kMsiSignature);
    const auto before = update_folders();
    const Outcome outcome = install(c.mode, c.process_args, c.installer_args, bytes_of(c.bytes));
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(outcome.hook_ran);

    const auto record = wait_for_record();
    ASSERT_TRUE(record) << "the installer did not start";
    // A new update folder each time, with the installer in it; it stays.
    const auto folders = update_folders();
    ASSERT_EQ(folders.size(), before.size() + 1);
    fs::path folder;
    for (const auto& f : folders)
      if (std::find(before.begin(), before.end(), f) == before.end()) folder = f;
    EXPECT_TRUE(std::regex_match(folder.filename().string(), folder_name)) << folder;
    const fs::path file = folder / (std::string("Tessaryn-0.1.62-installer") + (is_msi ? ".msi" : ".exe"));
    EXPECT_EQ(read_file(file), c.bytes);

    const auto placed = [&](std::string text) {
      if (const auto at = text.find("@FILE@"); at != std::string::npos) text.replace(at, 6, file.string());
      return text;
    };
    EXPECT_TRUE(fs::equivalent(record->program, is_msi ? system_root() / "System32" / "msiexec.exe" : file))
        << record->program;
    // No working folder is given: the installer starts in the program's.
    EXPECT_TRUE(fs::equivalent(record->folder, work())) << record->folder;
    const std::string parameters = placed(c.parameters);
    EXPECT_TRUE(record->command_line.ends_with(" " + parameters)) << record->command_line;
    std::vector<std::string> want;
    for (const auto& a : c.args) want.push_back(placed(a));
    std::vector<std::string> got = record->args;
    if (is_msi && got.size() > want.size()) got.resize(want.size());  // msiexec reads its properties itself
    EXPECT_EQ(got, want);
  }
}

TEST_F(InstallerLaunch, AFailedStartIsAnIoErrorAndLeavesNothing) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // the error's debug form
  };
  const Case cases[] = {
      // Bytes that look like a program but are none: whatever reason the system gives.
      {"not a program", "MZ" + std::string(200, 'x'), R"(Io\(Os \{ code: [1-9][0-9]*, kind: [A-Za-z]+, message: ".+" \}\))"},
      // No msiexec where SYSTEMROOT says the system lies.
      {"no msiexec", kMsiSignature + std::string(56, '\0'), R"(Io\(Os \{ code: 2, kind: NotFound, message: ".+" \}\))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = install(InstallMode::Passive, {"tessaryn.exe", "x"}, {}, bytes_of(c.bytes));
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(std::regex_match(*outcome.error, std::regex(c.error))) << *outcome.error;
    EXPECT_EQ(outcome.exit_code, std::nullopt);
    EXPECT_FALSE(outcome.hook_ran);
    EXPECT_TRUE(update_folders().empty());
  }
  EXPECT_FALSE(fs::exists(record_file()));
}

}  // namespace
}  // namespace tessaryn::updater
