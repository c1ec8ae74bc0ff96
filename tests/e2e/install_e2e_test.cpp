// The installed program in a desktop of the test's own: temporary XDG folders,
// no desktop environment (so xdg-open works in its generic way, from
// mimeapps.list and the desktop entries of the XDG data folders), a stand-in
// web browser as the default for http, and the demo site. Sign-in through the
// browser comes back over the tessaryn: scheme, every step in the site's log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/harness.h"
#include "e2e/program_test.h"
#include "e2e/x11_probe.h"
#include "tessaryn_settings.h"

namespace tessaryn::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStartPage = "/select-department?return=/mdt&shell=desktop";
constexpr const char* kEncodedReturn = "%2Fselect-department%3Freturn%3D%2Fmdt%26shell%3Ddesktop";

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The value of `key` in a desktop entry's text.
std::string entry_key(const std::string& entry, const std::string& key) {
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

class InstallE2E : public ProgramTest<> {
 protected:
  // Runs `argv` with the desktop's environment; its exit code, output appended to `output`.
  std::optional<int> run(const std::vector<std::string>& argv, const std::string& output) {
    std::string error;
    auto child = Child::start(argv, desktop_env(), home_.root() / output, &error);
    if (!child) {
      ADD_FAILURE() << error;
      return std::nullopt;
    }
    return child->wait_exit(60s);
  }

  fs::path prefix() const { return home_.root() / "prefix"; }

  // What a session without a desktop environment has, pointed at the test's folders.
  std::map<std::string, std::string> desktop_env() const {
    auto env = home_.env();
    env.insert({
        {"XDG_DATA_DIRS", (prefix() / "share").string() + ":/usr/local/share:/usr/share"},
        {"XDG_CONFIG_DIRS", (home_.root() / "config-dirs").string()},
        {"XDG_CURRENT_DESKTOP", ""},
        {"DESKTOP_SESSION", ""},
        {"KDE_FULL_SESSION", ""},
        {"GNOME_DESKTOP_SESSION_ID", ""},
        {"MATE_DESKTOP_SESSION_ID", ""},
        {"BROWSER", TESSARYN_E2E_STAND_IN_BROWSER},
        {"DESTDIR", ""},
    });
    return env;
  }

  // The stand-in browser as the desktop's default for web links.
  void register_stand_in_browser() {
    write(home_.data_home() / "applications" / "stand-in-browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
          "Exec=" TESSARYN_E2E_NODE " " TESSARYN_E2E_STAND_IN_BROWSER " %u\n"
          "MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n");
    write(home_.root() / "config" / "mimeapps.list",
          "[Default Applications]\nx-scheme-handler/http=stand-in-browser.desktop\n"
          "x-scheme-handler/https=stand-in-browser.desktop\n");
    fs::create_directories(home_.root() / "config-dirs");
  }

  std::string query_default(const std::string& type) {
    auto code = run({"/bin/sh", "-c", "xdg-mime query default " + type + " > \"$0\"",
                     (home_.root() / "xdg-mime.out").string()},
                    "xdg-mime.err");
    EXPECT_EQ(code, 0) << read_file(home_.root() / "xdg-mime.err");
    std::string out = read_file(home_.root() / "xdg-mime.out");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

};

TEST_F(InstallE2E, BrowserSignInComesBackThroughTheInstalledSchemeHandler) {
  ASSERT_EQ(run({TESSARYN_E2E_CMAKE, "--install", TESSARYN_E2E_BUILD_DIR, "--prefix", prefix().string()}, "install.out"),
            0)
      << read_file(home_.root() / "install.out");
  register_stand_in_browser();
  const std::string entry_name = std::string(settings::kIdentifier) + ".desktop";
  ASSERT_EQ(query_default("x-scheme-handler/http"), "stand-in-browser.desktop");
  ASSERT_EQ(query_default("x-scheme-handler/tessaryn"), entry_name);

  std::string error;
  auto site = DemoSite::start(home_, "controls", &error);
  ASSERT_TRUE(site) << error;
  site_ = std::move(*site);
  const std::string program = (prefix() / "bin" / "tessaryn").string();
  auto first = start_shell(home_, *site_, {}, "shell.out", &error, program, desktop_env());
  ASSERT_TRUE(first) << error;
  shells_.push_back(std::move(*first));
  auto context = [&] {
    return "\nsite log:\n" + site_->dump() + "\nprogram output:\n" + read_file(home_.root() / "shell.out");
  };
  ASSERT_TRUE(site_->wait_for_report("loaded", "/mdt/controls", 30s)) << "the control page never loaded" << context();

  // 1. The page asks for the external sign-in with the site's /api/auth/ address; the shell accepts it.
  int action = site_->send({{"set", {{"url-arg", site_->origin() + "/api/auth/desktop/start"}}},
                            {"click", "open_discord_login_external"}});
  auto call = site_->call_of(action, 10s);
  ASSERT_TRUE(call) << "the page never called open_discord_login_external" << context();
  EXPECT_EQ((*call)["ok"], true) << *call;

  // 2. The default browser requests it, and the site redirects to a tessaryn://auth link with a fresh token.
  auto issued = site_->wait_for([](const nlohmann::json& e) { return e.value("auth", "") == "issued"; }, 20s);
  ASSERT_TRUE(issued) << "the browser never requested the sign-in address" << context();
  EXPECT_EQ((*issued)["agent"], "stand-in-browser") << *issued;
  EXPECT_EQ((*issued)["path"], "/api/auth/desktop/start");
  const std::string token = (*issued)["token"];
  const std::string link = (*issued)["location"];
  EXPECT_EQ(link, "tessaryn://auth?token=" + token);

  // 3. The browser hands the link to xdg-open, which starts the installed entry's program; that
  // second copy hands the link to the running one and ends.
  auto step = [&](const std::string& name) {
    return site_->wait_for(
        [&](const nlohmann::json& e) {
          return e.contains("report") && e["report"].value("kind", "") == "stand-in-browser" &&
                 e["report"].value("step", "") == name;
        },
        60s);
  };
  auto handing = step("xdg-open");
  ASSERT_TRUE(handing) << "the stand-in browser did not hand the link on" << context();
  EXPECT_EQ((*handing)["report"].value("opened", ""), link) << (*handing)["report"];
  auto browser = step("done");
  ASSERT_TRUE(browser) << "xdg-open did not come back" << context();
  EXPECT_EQ((*browser)["report"]["xdgOpenExit"], 0) << "xdg-open (and the second copy it ran) failed" << context();
  EXPECT_EQ((*browser)["report"]["xdgOpenMode"], "generic") << "xdg-open took a desktop environment's way";

  // 4. The running copy's main window takes the token to the consume address, which sends it on to the start page.
  auto consumed = site_->wait_for(
      [](const nlohmann::json& e) { return e.value("path", "").starts_with("/api/auth/desktop/consume"); }, 20s);
  ASSERT_TRUE(consumed) << "the main window never loaded the consume address" << context();
  EXPECT_EQ((*consumed)["path"], "/api/auth/desktop/consume?token=" + token + "&return=" + kEncodedReturn);
  EXPECT_EQ((*consumed)["auth"], "consumed");
  EXPECT_NE((*consumed)["agent"], "stand-in-browser") << "the consume address was loaded by the browser";
  auto back = site_->wait_for(
      [](const nlohmann::json& e) {
        return e.contains("report") && e["report"].value("kind", "") == "loaded" &&
               e["report"].value("page", "") == kStartPage && e["report"].value("visit", 0) == 2;
      },
      20s);
  EXPECT_TRUE(back) << "the main window did not come back to the start page" << context();

  // The steps happened in this order.
  EXPECT_LE((*issued)["time"], (*handing)["time"]);
  EXPECT_LE((*handing)["time"], (*consumed)["time"]);

  std::string log = read_file(home_.data_home() / std::string(settings::kIdentifier) / "startup.log");
  EXPECT_NE(log.find("] single-instance relaunch\n"), std::string::npos) << log;
  EXPECT_TRUE(shells_.front().running()) << "the first copy ended" << context();

  // One main window, of the class the installed entry names.
  Display display;
  ASSERT_TRUE(display.ok());
  std::vector<unsigned long> windows;
  wait_until([&] { return (windows = display.windows_titled("Tessaryn MDT")).size() == 1; }, 10s);
  ASSERT_EQ(windows.size(), 1u) << "the second copy opened a window of its own";
  std::string entry = read_file(prefix() / "share" / "applications" / entry_name);
  EXPECT_EQ(display.window_class(windows.front()), entry_key(entry, "StartupWMClass")) << entry;
  EXPECT_EQ(entry_key(entry, "Exec"), program + " %u");
}

}  // namespace
}  // namespace tessaryn::e2e
