// Placing a verified installer and building its command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "integrations/updater/installer_launch.h"
#include "portable_env.h"
#include "zip_archive.h"

namespace tessaryn::updater {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder and passes it to place_installer as the parent for new folders.
// Counting its direct children with folders() therefore shows what a call left behind.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // create_directory returns false for a folder that already exists, so a name in use is never
    // adopted. The loop then tries another, up to 100 times.
    for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
      const auto dir = fs::temp_directory_path() / ("tsu-inst-" + std::to_string(random()));
      if (fs::create_directory(dir)) root_ = dir;
    }
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure instead of throwing, so a file still in use
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The order of a directory listing is unspecified, so callers may rely on the count, or on the
  // element when there is just one.
  std::vector<fs::path> folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path());
    return out;
  }
  static std::string read(const fs::path& p) {
    // Binary mode keeps Windows from translating line ends, which would make the content differ
    // from the bytes placed.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path root_;
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

using Placing = TempDir;

// The kind is decided from the data alone: two bytes "MZ" are enough for an exe, while a compound
// file needs all eight bytes of its signature, so seven are refused. A refusal comes before any
// folder is made.
TEST_F(Placing, ClassifiesByTheFirstBytes) {
  struct Case {
    std::string what;
    std::string data;
    std::string result;  // "exe", "msi", or the error's debug form
  };
  // The lengths are given by hand. The 17 of the last row takes in the literal's closing zero
  // byte, which must be found in the written file too.
  const Case cases[] = {
      {"empty", "", "InvalidUpdaterFormat"},
      {"one byte", "M", "InvalidUpdaterFormat"},
      {"short compound file", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), "InvalidUpdaterFormat"},
      {"PK without an archive signature", std::string("PK\x01\x02rest", 8), "InvalidUpdaterFormat"},
      {"text", "hello world", "InvalidUpdaterFormat"},
      {"MZ alone", "MZ", "exe"},
      {"compound file", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 package", 17), "msi"},
  };
  for (const auto& c : cases) {
    const auto before = folders().size();
    auto placed = place_installer(bytes(c.data), "Tessaryn", "0.1.62", root_);
    if (!placed) {
      EXPECT_EQ(updater_error_debug_text(placed.error()), c.result) << c.what;
      EXPECT_EQ(folders().size(), before) << c.what << ": nothing is written";
      continue;
    }
    const bool exe = c.result == "exe";
    EXPECT_EQ(placed->kind, exe ? InstallerKind::Nsis : InstallerKind::Msi) << c.what;
    // An msi path comes wrapped in quotes, ready for the msiexec command line, and they must come
    // off before it can be used as a file path. An exe path has none.
    std::string path = placed->path;
    if (!exe) {
      ASSERT_TRUE(path.size() > 2 && path.front() == '"' && path.back() == '"') << path;
      path = path.substr(1, path.size() - 2);
    }
    const fs::path file(path);
    EXPECT_EQ(file.filename(), exe ? "Tessaryn-0.1.62-installer.exe" : "Tessaryn-0.1.62-installer.msi");
    EXPECT_EQ(read(file), c.data) << c.what;
    const std::string folder = file.parent_path().filename().string();
    // The folder name is a fixed prefix of 24 characters, "Tessaryn-0.1.62-updater-", and six
    // letters or digits. The search below starts at index 24 to look at just those six.
    ASSERT_EQ(folder.size(), std::string("Tessaryn-0.1.62-updater-").size() + 6) << folder;
    EXPECT_EQ(folder.rfind("Tessaryn-0.1.62-updater-", 0), 0u);
    EXPECT_EQ(folder.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 24),
              std::string::npos);
  }
  // Every call made its own folder.
  EXPECT_EQ(folders().size(), 2u);
}

// The whole archive is unpacked into one folder and the installer is then looked for at its top
// level, so files beside it stay available. A refused archive must not disturb the folder of an
// earlier success.
TEST_F(Placing, UnpacksArchivesAndFindsATopLevelInstaller) {
  auto placed = place_installer(make_zip({{"readme.txt", "read me"}, {"setup.msi", "package"}}), "Tessaryn", "1.0.0", root_);
  ASSERT_TRUE(placed) << updater_error_debug_text(placed.error());
  EXPECT_EQ(placed->kind, InstallerKind::Msi);
  const fs::path unpacked(placed->path.substr(1, placed->path.size() - 2));
  EXPECT_EQ(unpacked.filename(), "setup.msi");
  EXPECT_EQ(read(unpacked), "package");
  EXPECT_EQ(read(unpacked.parent_path() / "readme.txt"), "read me");

  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  // The extension is matched in lower case only. std::filesystem takes ".exe" as a name without an
  // extension, so the dot-file does not count as an installer.
  const Case refused[] = {
      {"only in a sub-folder", {{"bin/", ""}, {"bin/setup.exe", "MZ"}}, "BinaryNotFoundInArchive"},
      {"upper-case extension", {{"SETUP.EXE", "MZ"}}, "BinaryNotFoundInArchive"},
      {"dot-file", {{".exe", "MZ"}}, "BinaryNotFoundInArchive"},
  };
  for (const auto& c : refused) {
    auto r = place_installer(make_zip(c.files), "Tessaryn", "1.0.0", root_);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(updater_error_debug_text(r.error()), c.want) << c.what;
  }
  // A refused archive's folder goes again, with what was unpacked into it.
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_EQ(folders()[0], placed->folder);
  EXPECT_EQ(unpacked.parent_path(), placed->folder);
}

TEST_F(Placing, RefusedArchivesLeaveNothingBehind) {
  // The unpack folder lies directly in root_, so both names would come out at root_/escape.exe: in
  // the second, the first ".." only cancels "a". The check of the parent folder further down
  // covers a climb of one more level.
  std::vector<std::string> names = {"../escape.exe", "a/../../escape.exe"};
#ifdef _WIN32
  // A drive of its own, with or without its root folder.
  names.insert(names.end(), {"C:escape.exe", "C:/escape.exe"});
#endif
  for (const auto& name : names) {
    auto r = place_installer(make_zip({{name, "MZ"}}), "Tessaryn", "1.0.0", root_);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, UpdaterErrorKind::Extract) << name;
  }
  EXPECT_FALSE(fs::exists(root_ / "escape.exe"));
  EXPECT_FALSE(fs::exists(root_.parent_path() / "escape.exe"));
  // The first four bytes are a real zip signature, so the data passes as an archive and fails only
  // when it is opened as one. That gives Extract and not InvalidUpdaterFormat.
  auto broken = place_installer(bytes(std::string("PK\x03\x04 not really an archive", 27)), "Tessaryn", "1.0.0", root_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, UpdaterErrorKind::Extract);
  // An installer that cannot be written where a folder of the archive lies.
  auto unwritable = place_installer(make_zip({{"setup.exe/", ""}, {"setup.exe", "MZ"}}), "Tessaryn", "1.0.0", root_);
  ASSERT_FALSE(unwritable);
  // Here the archive can be read and its names stay inside the folder. What fails is writing the
  // file, so the kind is Io.
  EXPECT_EQ(unwritable.error().kind, UpdaterErrorKind::Io);
  EXPECT_TRUE(folders().empty());
}

// "MZ" passes the format check, so the call gets as far as making its folder. That does not create
// missing parents and ends in NotFound.
TEST_F(Placing, AFolderThatCannotBeCreatedIsAnIoError) {
  auto r = place_installer(bytes("MZ"), "Tessaryn", "1.0.0", root_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdaterErrorKind::Io);
  EXPECT_NE(updater_error_debug_text(r.error()).find("kind: NotFound"), std::string::npos);
  // The folder it tried lies in the missing one (as the debug form writes paths: quoted, escaped).
  const std::string missing = debug_quote((root_ / "missing").string());
  // The tried path continues after "missing", so the closing quote is cut from the expected text
  // to make it match as a beginning.
  EXPECT_NE(updater_error_debug_text(r.error()).find(missing.substr(0, missing.size() - 1)), std::string::npos)
      << updater_error_debug_text(r.error());
}

// NSIS arguments escape with backslashes. In a\\"b the two before the quote are doubled and one
// more escapes it, making five, and a trailing backslash is doubled so that it does not escape the
// closing quote. MSI arguments stand inside a quoted property, so each quote is written twice: the
// wrapping quotes become pairs and a quote in the text becomes four. For --flag=some value, only
// the part after the equals sign is wrapped.
TEST(Quoting, NsisAndMsiRules) {
  struct Case {
    std::string arg, nsis, msi;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"", "\"\"", "\"\"\"\""},
      {R"(C:\My Files\)", R"("C:\My Files\\")", R"(""C:\My Files\"")"},
      {"a\"b", "a\\\"b", "\"\"a\"\"\"\"b\"\""},
      {"a\\\\\"b", "a\\\\\\\\\\\"b", "\"\"a\\\\\"\"\"\"b\"\""},
      {"tessaryn://open/x", "\"tessaryn://open/x\"", "tessaryn://open/x"},
      {"--flag=some value", "\"--flag=some value\"", "--flag=\"\"some value\"\""},
      {"tab\there", "\"tab\there\"", "tab\there"},
      {"back\\slash", "back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_nsis_argument(c.arg), c.nsis) << c.arg;
    EXPECT_EQ(quote_msi_property_argument(c.arg), c.msi) << c.arg;
  }
  // A byte that is not valid UTF-8 comes out as the replacement character U+FFFD, whose UTF-8 form
  // is EF BF BD.
  EXPECT_EQ(quote_nsis_argument("\xff"), "\xEF\xBF\xBD");
}

// Joining adds spaces but no quotes, so the quotes in the expected command lines come from
// installer_parameters itself.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

TEST(Parameters, FollowTheKindAndInstallMode) {
  const PlacedInstaller exe{InstallerKind::Nsis, "/tmp/d/T-installer.exe"};
  const PlacedInstaller msi{InstallerKind::Msi, "\"/tmp/d/T-installer.msi\""};
  // The first process argument is the program name and is not passed on, so this list leaves /ARGS
  // with nothing after it and LAUNCHAPPARGS empty.
  const std::vector<std::string> bare{"tessaryn"};
  const std::vector<std::string> args{"tessaryn", "tessaryn://open/x", "--flag=a b"};
  struct Case {
    const PlacedInstaller* installer;
    InstallMode mode;
    const std::vector<std::string>* process_args;
    std::vector<std::string> extra;
    std::string want;
  };
  // Extra arguments go last for NSIS, after the launch arguments, but before AUTOLAUNCHAPP for
  // MSI. The three quotes that end the Quiet MSI row are the doubled quote after "a b" and the one
  // that closes the property.
  const Case cases[] = {
      {&exe, InstallMode::Passive, &bare, {}, "/P /R /UPDATE /ARGS"},
      {&exe, InstallMode::Quiet, &bare, {}, "/S /R /UPDATE /ARGS"},
      {&exe, InstallMode::BasicUi, &args, {"/X"}, "/UPDATE /ARGS \"tessaryn://open/x\" \"--flag=a b\" /X"},
      {&msi, InstallMode::Passive, &bare, {}, "/i \"/tmp/d/T-installer.msi\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
      {&msi, InstallMode::Quiet, &args, {"A=1"},
       "/i \"/tmp/d/T-installer.msi\" /quiet /promptrestart A=1 AUTOLAUNCHAPP=True "
       "LAUNCHAPPARGS=\"tessaryn://open/x --flag=\"\"a b\"\"\""},
      {&msi, InstallMode::BasicUi, &bare, {}, "/i \"/tmp/d/T-installer.msi\" /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(installer_parameters(*c.installer, c.mode, *c.process_args, c.extra)), c.want);

  EXPECT_EQ(installer_program(exe), "/tmp/d/T-installer.exe");
  const char* system_root = std::getenv("SYSTEMROOT");
  // The value is copied because the pointer from getenv may no longer be valid once the
  // environment changes.
  const std::string kept = system_root ? system_root : "";
  testing::unset_env("SYSTEMROOT");
  EXPECT_EQ(installer_program(msi), "msiexec.exe");
  testing::set_env("SYSTEMROOT", "C:\\Windows");
  EXPECT_EQ(installer_program(msi), "C:\\Windows\\System32\\msiexec.exe");
  // Later tests in this process see the same environment, so the old value is put back. The checks
  // above use EXPECT, which lets a failing one still reach this step.
  if (kept.empty()) testing::unset_env("SYSTEMROOT");
  else testing::set_env("SYSTEMROOT", kept);
}

}  // namespace
}  // namespace tessaryn::updater
