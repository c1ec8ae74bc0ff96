// The linux desktop starts an installer with the arguments its command-line
// text names: quoting here and splitting there agree; a program it cannot
// start is reported with the reason; a Windows installer is never started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "integrations/updater/installer_launch.h"
#include "platform/os.h"

namespace tessaryn::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a real shell script through os::shell_execute and reads back the arguments it received,
// then checks two kinds of refusal by return value and last error. The second test hands
// install_update bytes that begin with MZ and expects an error and an empty temporary folder. Both
// tests work in a folder made by mkdtemp and change process-wide environment variables, so code
// that reads OUT, DONE or TMPDIR must not run beside them in the same process.
TEST(LinuxLaunch, ForwardedArgumentsArriveUnchanged) {
  char tmpl[] = "/tmp/tsu-launch-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path script = dir / "installer", out = dir / "args.txt", done = dir / "done";
  // The temporary stream is closed at the end of this statement; linux refuses to execute a file
  // that is still open for writing. The script touches DONE last, so args.txt is complete once
  // that file exists.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT\"\ntouch \"$DONE\"\n";
  ::chmod(script.c_str(), 0700);
  ::setenv("OUT", out.c_str(), 1);
  ::setenv("DONE", done.c_str(), 1);

  // The first entry is the program's own name and is not expected back, which is why want starts
  // from args.begin() + 1.
  const std::vector<std::string> args = {"tessaryn", "tessaryn://open/unit 7", "", "a\"b", R"(C:\My Files\)",
                                         R"(back\\"slash)", "tab\there", "--flag=x"};
  const PlacedInstaller installer{InstallerKind::Nsis, script.string()};
  std::string parameters;
  for (const auto& p : installer_parameters(installer, InstallMode::BasicUi, args, {}))
    parameters += (parameters.empty() ? "" : " ") + p;
  const auto program = os::to_wide(installer_program(installer));
  const auto wide = os::to_wide(parameters);
  EXPECT_GT(os::shell_execute(0, u"open", program.c_str(), wide.c_str(), nullptr, os::SW_SHOW), 32);
  // Waits at most 500 * 10 ms = 5 s; if the script never finishes, the comparison below fails
  // instead of the test hanging.
  for (int i = 0; i < 500 && !fs::exists(done); ++i) std::this_thread::sleep_for(10ms);

  std::ifstream in(out);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  std::vector<std::string> want = {"/UPDATE", "/ARGS"};
  want.insert(want.end(), args.begin() + 1, args.end());
  // "tab\there" is a single line only if the tab survived inside its argument.
  EXPECT_EQ(got, want);

  // What cannot start says why: no such file, or a Windows installer.
  const fs::path windows_installer = dir / "setup.exe";
  std::ofstream(windows_installer) << "MZ" << std::string(62, '\0');
  ::chmod(windows_installer.c_str(), 0700);
  const std::pair<std::u16string, std::uint32_t> failures[] = {
      {u"/nonexistent/installer.exe", os::ERROR_FILE_NOT_FOUND},
      {os::to_wide(windows_installer.string()), os::ERROR_BAD_EXE_FORMAT},
  };
  for (const auto& [file, code] : failures) {
    // Cleared on each round so that the code of the previous failure cannot satisfy the check.
    os::set_last_error(0);
    EXPECT_LE(os::shell_execute(0, u"open", file.c_str(), u"", nullptr, os::SW_SHOW), 32);
    EXPECT_EQ(os::get_last_error(), code);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(LinuxLaunch, TheUpdateNeverStartsAWindowsInstaller) {
  char tmpl[] = "/tmp/tsu-update-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const char* kept = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the text getenv points to; kept itself is later tested
  // for null and not read.
  const std::string kept_tmpdir = kept ? kept : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  Update update;
  update.app_name = "Tessaryn";
  update.version = "0.2.0";
  const std::vector<std::uint8_t> exe = {'M', 'Z', 0, 0};
  auto installed = install_update(update, exe);
  // Restored before the assertions, since a failed ASSERT returns from the test at once.
  if (kept) ::setenv("TMPDIR", kept_tmpdir.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_FALSE(installed);
  EXPECT_EQ(updater_error_debug_text(installed.error()),
            "Io(Custom { kind: Unsupported, error: \"a Windows installer is not started on this system\" })");
  EXPECT_TRUE(fs::is_empty(dir));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tessaryn::updater
