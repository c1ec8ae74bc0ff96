// The real program under Xvfb against the demo site, checked from outside:
// the site's request log, the files in a throw-away home, the X display and
// its pixels.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/harness.h"
#include "e2e/program_test.h"
#include "e2e/x11_probe.h"
#include "tessaryn_settings.h"

namespace tessaryn::e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto kStartTimeout = 30s;
constexpr const char* kMainTitle = "Tessaryn MDT";
constexpr const char* kStartPage = "/select-department?return=/mdt&shell=desktop";
class ShellE2E : public ProgramTest<> {
 protected:
  // The demo site and the first copy of the program, its start page loaded.
  void start(const std::string& scenario = "") {
    std::string error;
    auto site = DemoSite::start(home_, scenario, &error);
    ASSERT_TRUE(site) << error;
    site_ = std::move(*site);
    std::string launch_error;
    auto first = start_shell(home_, *site_, {}, "shell.out", &launch_error);
    ASSERT_TRUE(first) << launch_error;
    shells_.push_back(std::move(*first));
    ASSERT_TRUE(site_->wait_for_report("loaded", kStartPage, kStartTimeout))
        << "the start page never reported; program output:\n"
        << read_file(home_.root() / "shell.out") << "\nsite log:\n"
        << site_->dump();
  }

  Child& launch(const std::vector<std::string>& args, const std::string& output) {
    std::string error;
    auto shell = start_shell(home_, *site_, args, output, &error);
    EXPECT_TRUE(shell) << error;
    shells_.push_back(shell ? std::move(*shell) : Child());
    return shells_.back();
  }

  std::string output(const std::string& name = "shell.out") const { return read_file(home_.root() / name); }

  // Where the running copy listens for later ones.
  fs::path single_instance_socket() const {
    return home_.runtime_dir() / (std::string(settings::kIdentifier) + ".single-instance.sock");
  }

  static sockaddr_un unix_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

  std::optional<unsigned long> main_window(Display& display) { return display.window_titled(kMainTitle, 10s); }

};

TEST_F(ShellE2E, MainWindowShowsTheStartPageAndWritesTheStartupLog) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto loaded = site_->wait_for_report("loaded", kStartPage, 1s);
  EXPECT_TRUE(site_->has_request(kStartPage)) << site_->dump();
  EXPECT_EQ((*loaded)["report"]["shell"], true) << "the shell's page script did not run";
  EXPECT_EQ((*loaded)["report"]["bridge"], true) << "the page bridge is missing";

  // A first start: the per-user folder appears with the web view's data, so
  // the lines before the main window reach standard error only.
  fs::path folder = home_.data_home() / std::string(settings::kIdentifier);
  std::string log = read_file(folder / "startup.log");
  EXPECT_NE(log.find("] main window created\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] setup complete\n"), std::string::npos) << log;
  EXPECT_NE(output().find("[tessaryn-startup] setup start\n"), std::string::npos) << output();
  EXPECT_TRUE(fs::is_directory(folder / "webview")) << "the web view keeps its data elsewhere";

  Display display;
  ASSERT_TRUE(display.ok());
  auto window = main_window(display);
  ASSERT_TRUE(window) << "no mapped window titled \"" << kMainTitle << "\"";
  auto frame = display.geometry(*window);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1200);
  EXPECT_EQ(frame->height, 800);

  // The page paints the marker once it has loaded; give the engine a moment to show it.
  std::string error;
  std::optional<Screenshot> shot;
  bool painted = wait_until(
      [&] {
        shot = Screenshot::take((home_.root() / "main-window.png").string(), &error);
        return shot && near(shot->at(frame->x + 120, frame->y + 120), kMarker);
      },
      10s);
  ASSERT_TRUE(shot) << error;
  EXPECT_TRUE(painted) << "no marker at the page's 40,40: found " << to_string(shot->at(frame->x + 120, frame->y + 120));
  for (auto [dx, dy] : {std::pair{42, 42}, {198, 42}, {42, 198}, {198, 198}}) {
    EXPECT_TRUE(near(shot->at(frame->x + dx, frame->y + dy), kMarker)) << "at " << dx << "," << dy;
  }
  // Outside the block: the shell's dark page background, not the marker.
  Rgb outside = shot->at(frame->x + 20, frame->y + 20);
  EXPECT_FALSE(near(outside, kMarker));
  EXPECT_LT(outside.r + outside.g + outside.b, 60) << to_string(outside);
  // The checked picture stays with the build for people to look at.
  std::error_code ignored;
  fs::create_directories(TESSARYN_E2E_ARTIFACTS, ignored);
  fs::copy_file(home_.root() / "main-window.png", fs::path(TESSARYN_E2E_ARTIFACTS) / "main-window.png",
                fs::copy_options::overwrite_existing, ignored);
}

TEST_F(ShellE2E, PageCallsAreAnsweredAndRefusedCallsGetTheAclText) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(site_->wait_for_report("calls-done", kStartPage, 10s)) << site_->dump();
  auto call = [&](const std::string& key) -> nlohmann::json {
    auto entry = site_->wait_for(
        [&](const nlohmann::json& e) {
          return e.contains("report") && e["report"].value("kind", "") == "call" && e["report"].value("key", "") == key;
        },
        1s);
    return entry ? (*entry)["report"] : nlohmann::json();
  };
  auto hud = call("detect_vehicle_hud_ui");
  EXPECT_EQ(hud["ok"], true) << hud;
  EXPECT_EQ(hud["value"], nlohmann::json::parse(R"({"available":false,"detected":false,"confidence":0.0})")) << hud;
  auto channel = call("get_desktop_site_channel");
  EXPECT_EQ(channel["ok"], true) << channel;
  EXPECT_TRUE(channel["value"].is_string()) << channel;
  auto refused = call("close_veskar_lens_overlay");
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_EQ(refused["errorType"], "string") << refused;
  EXPECT_EQ(refused["error"], "Command close_veskar_lens_overlay not allowed by ACL") << refused;

  // A frame inside the page has no bridge, and no handler to post a guessed message to.
  auto probe = site_->wait_for_report("frame-probe", "/desktop-radio?framed=1", 5s);
  ASSERT_TRUE(probe) << site_->dump();
  EXPECT_EQ((*probe)["report"]["channel"], false) << *probe;
  EXPECT_TRUE((*probe)["report"]["answer"].is_null()) << *probe;
  auto framed = site_->wait_for_report("loaded", "/desktop-radio?framed=1", 1s);
  ASSERT_TRUE(framed);
  EXPECT_EQ((*framed)["report"]["bridge"], false);
}

// The page sends the window to the root: the engine tells the top
// document's navigation from a frame's only by its response, so the root is
// asked for, refused unseen, and the window goes to sign-in.
TEST_F(ShellE2E, NavigationToTheSiteRootEndsAtDiscordSignIn) {
  ASSERT_NO_FATAL_FAILURE(start("root-nav"));
  auto auth = site_->wait_for_report("loaded", "/auth/discord", 10s);
  ASSERT_TRUE(auth) << site_->dump();
  EXPECT_TRUE(site_->has_request("/auth/discord"));
  // The root's own script never ran: its document was never shown.
  EXPECT_FALSE(site_->wait_for(
      [](const nlohmann::json& e) {
        return e.contains("report") && e["report"].value("kind", "") == "loaded" && e["report"].value("page", "") == "/";
      },
      1s))
      << "the refused root page ran\n" << site_->dump();
}

// The program sends the window to the root (a link handed over): refused
// before its request goes out.
TEST_F(ShellE2E, LinkToTheSiteRootIsRefusedBeforeItIsAskedFor) {
  ASSERT_NO_FATAL_FAILURE(start());
  Child& second = launch({"tessaryn://nav?to=/"}, "second.out");
  EXPECT_EQ(second.wait_exit(20s), 0) << output("second.out");
  ASSERT_TRUE(site_->wait_for_report("loaded", "/auth/discord", 10s)) << site_->dump();
  EXPECT_FALSE(site_->has_request("/")) << "the root was loaded before it was refused";
}

// Frames load whatever the window's rules say, and never move the window:
// one at the site's root, one of another origin.
TEST_F(ShellE2E, FramesLoadAndNeverMoveTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start());
  Child& second = launch({"tessaryn://nav?to=/download/frames.html"}, "second.out");
  EXPECT_EQ(second.wait_exit(20s), 0) << output("second.out");
  ASSERT_TRUE(site_->wait_for_report("loaded", "/download/frames.html", 10s)) << site_->dump();
  auto other = site_->wait_for_report("loaded", "/desktop-radio?framed=2", 10s);
  ASSERT_TRUE(other) << "the frame of another origin did not load\n" << site_->dump() << output();
  EXPECT_EQ((*other)["report"]["framed"], true);
  auto stayed = site_->wait_for_report("stayed", "/download/frames.html", 10s);
  ASSERT_TRUE(stayed) << site_->dump() << output();
  EXPECT_TRUE(site_->has_request("/")) << "the frame at the root was not loaded";
  EXPECT_FALSE(site_->has_request("/auth/discord")) << "a frame moved the window\n" << site_->dump();
}

TEST_F(ShellE2E, SecondLaunchHandsItsNavigationLinkToTheFirstCopy) {
  ASSERT_NO_FATAL_FAILURE(start());
  Child& second = launch({"tessaryn://nav?to=/mdt/units"}, "second.out");
  EXPECT_EQ(second.wait_exit(20s), 0) << output("second.out");
  EXPECT_TRUE(site_->wait_for_report("loaded", "/mdt/units", 10s)) << site_->dump();
  EXPECT_TRUE(shells_.front().running()) << "the first copy ended";
  Display display;
  EXPECT_EQ(display.windows_titled(kMainTitle).size(), 1u) << "the second copy opened a window of its own";
}

// FIFOs at the start-up log's and the channel file's paths: setup, which
// writes the one and the page's channel call, which reads the other, go on at
// once, and a later copy that hands its link over while the first one starts
// up has it handled, not just acknowledged.
TEST_F(ShellE2E, FifosAtTheFilePathsHoldNoStartUpAndLoseNoLink) {
  const fs::path folder = home_.data_home() / std::string(settings::kIdentifier);
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "startup.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder / "tessaryn_desktop_site_channel.txt").c_str(), 0600), 0);
  std::string error;
  auto site = DemoSite::start(home_, "", &error);
  ASSERT_TRUE(site) << error;
  site_ = std::move(*site);

  const auto started = Clock::now();
  launch({}, "shell.out");
  ASSERT_TRUE(wait_until([&] { return fs::exists(single_instance_socket()); }, 10s)) << output();
  // The link leads to the start page again, marked, so that its calls show.
  const auto later = launch({"tessaryn://nav?to=/select-department%3Flater%3D1"}, "later.out").wait_exit(20s);
  EXPECT_TRUE(wait_until([&] { return output().find("[tessaryn-startup] setup complete\n") != std::string::npos; },
                         std::chrono::duration_cast<std::chrono::milliseconds>(10s - (Clock::now() - started))))
      << "setup did not complete within 10 s:\n"
      << output();
  EXPECT_EQ(later, 0) << output("later.out");

  auto channel = site_->wait_for(
      [](const nlohmann::json& e) {
        if (!e.contains("report")) return false;
        const auto& r = e["report"];
        return r.value("kind", "") == "call" && r.value("key", "") == "get_desktop_site_channel" &&
               r.value("page", "") == "/select-department?later=1";
      },
      10s);
  ASSERT_TRUE(channel) << "the later copy's link was lost\n" << site_->dump() << output();
  EXPECT_EQ((*channel)["report"]["ok"], true) << *channel;
  EXPECT_EQ((*channel)["report"]["value"], "production") << *channel;
  EXPECT_TRUE(fs::is_fifo(folder / "startup.log"));
  EXPECT_TRUE(shells_.front().running()) << "the first copy ended\n" << output();
}

// Attachments in a frame, behind a download link, made by the page and in the
// main window itself: none becomes a file, and the program goes on.
TEST_F(ShellE2E, AttachmentsAreNeverSaved) {
  ASSERT_NO_FATAL_FAILURE(start());
  Child& second = launch({"tessaryn://nav?to=/download/attachments.html"}, "second.out");
  EXPECT_EQ(second.wait_exit(20s), 0) << output("second.out");
  ASSERT_TRUE(site_->wait_for_report("stayed", "/download/attachments.html", 15s)) << site_->dump() << output();
  Child& third = launch({"tessaryn://nav?to=/download/attachment%3Ffrom%3Dmain"}, "third.out");
  EXPECT_EQ(third.wait_exit(20s), 0) << output("third.out");
  auto asked = [&](const std::string& from) {
    return site_->wait_for([&](const nlohmann::json& e) { return e.value("path", "") == "/download/attachment?from=" + from; },
                           10s);
  };
  // (The download link's request may never go out: it is cancelled first.)
  for (const char* from : {"frame", "main"}) EXPECT_TRUE(asked(from)) << from << "\n" << site_->dump();
  std::this_thread::sleep_for(2s);  // time enough for a download to land

  std::vector<std::string> saved;
  for (const auto& entry : fs::recursive_directory_iterator(home_.root()))
    if (entry.path().filename().string().find("tessaryn-attachment-probe") != std::string::npos)
      saved.push_back(entry.path().string());
  EXPECT_TRUE(saved.empty()) << "saved: " << saved.front();

  Child& fourth = launch({"tessaryn://nav?to=/mdt/units"}, "fourth.out");
  EXPECT_EQ(fourth.wait_exit(20s), 0) << output("fourth.out");
  EXPECT_TRUE(site_->wait_for_report("loaded", "/mdt/units", 10s)) << site_->dump();
  EXPECT_TRUE(shells_.front().running()) << "the first copy ended\n" << output();
}

// Clients of the running copy's socket that trickle a byte a second and
// never finish (each replaced as soon as it is dropped) hold no later copy up.
TEST_F(ShellE2E, TricklingClientsDoNotDelayAHandOff) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path socket = single_instance_socket();
  std::atomic<bool> done = false;
  std::atomic<int> connections = 0;
  std::thread trickler([&] {
    std::vector<int> fds(4, -1);
    while (!done) {
      for (int& fd : fds) {
        if (fd >= 0 && ::send(fd, " ", 1, MSG_NOSIGNAL) != 1) {
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) {
          // A message of 1000 bytes is announced, then comes a byte at a time.
          fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          const sockaddr_un addr = unix_address(socket);
          if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(fd, "\0\0\x03\xe8{", 5, MSG_NOSIGNAL) == 5)
            ++connections;
        }
      }
      std::this_thread::sleep_for(1s);
    }
    for (int fd : fds) ::close(fd);
  });
  // Every trickler is connected and has begun its message.
  wait_until([&] { return connections >= 4; }, 1500ms);
  const auto before = Clock::now();
  Child& second = launch({"tessaryn://nav?to=/mdt/units"}, "second.out");
  const auto handed = second.wait_exit(20s);
  const auto loaded = site_->wait_for_report("loaded", "/mdt/units", 10s);
  const auto took = Clock::now() - before;
  done = true;
  trickler.join();
  EXPECT_EQ(handed, 0) << output("second.out");
  EXPECT_TRUE(loaded) << site_->dump();
  EXPECT_LT(took, 5s) << "the hand-off waited for the tricklers";
  EXPECT_GE(connections.load(), 4);
  EXPECT_TRUE(shells_.front().running()) << "the first copy ended\n" << output();
}

// Something listens at the socket, reads, and never answers: the later copy
// does not take that for a hand-off.
TEST_F(ShellE2E, ALaterCopyWithoutAcknowledgementEndsWithOne) {
  std::string error;
  auto site = DemoSite::start(home_, "", &error);
  ASSERT_TRUE(site) << error;
  site_ = std::move(*site);
  const fs::path socket = single_instance_socket();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = unix_address(socket);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::string got;
  std::atomic<bool> ended = false;
  std::thread silent([&] {
    int client = ::accept(listener, nullptr, nullptr);
    char buffer[512];
    ssize_t n;
    while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    while (!ended) std::this_thread::sleep_for(10ms);  // until the later copy has given up
    ::close(client);
  });
  Child& later = launch({"tessaryn://nav?to=/mdt/units"}, "later.out");
  const auto code = later.wait_exit(20s);
  ended = true;
  silent.join();
  EXPECT_EQ(code, 1) << output("later.out");
  ::close(listener);
  EXPECT_NE(output("later.out").find("cannot hand this launch to the running copy: no acknowledgement within 5 s\n"),
            std::string::npos)
      << output("later.out");
  EXPECT_NE(got.find("tessaryn://nav?to=/mdt/units"), std::string::npos) << "the link was not sent";
  EXPECT_FALSE(site_->has_request("/mdt/units"));
  EXPECT_FALSE(fs::exists(home_.data_home() / std::string(settings::kIdentifier) / "startup.log"))
      << "the later copy went on to set up";
}

// The updater's HTTP and archive libraries are opened when an update needs
// them: a start that loaded them (and what they load) would be slower.
TEST_F(ShellE2E, AStartLoadsNeitherTheHttpNorTheArchiveLibrary) {
  ASSERT_NO_FATAL_FAILURE(start());
  Display display;
  ASSERT_TRUE(main_window(display));
  std::ifstream maps("/proc/" + std::to_string(shells_.front().pid()) + "/maps");
  ASSERT_TRUE(maps);
  for (std::string line; std::getline(maps, line);) {
    EXPECT_EQ(line.find("/libcurl"), std::string::npos) << line;
    EXPECT_EQ(line.find("/libzip"), std::string::npos) << line;
  }
}

TEST_F(ShellE2E, ClosingTheMainWindowEndsTheProcessWithZero) {
  ASSERT_NO_FATAL_FAILURE(start());
  Display display;
  auto window = main_window(display);
  ASSERT_TRUE(window);
  ASSERT_TRUE(display.request_close(*window));
  EXPECT_EQ(shells_.front().wait_exit(15s), 0) << output();
}

TEST_F(ShellE2E, WithoutADisplayTheProgramFailsToStartWithOne) {
  std::string error;
  auto site = DemoSite::start(home_, "", &error);
  ASSERT_TRUE(site) << error;
  site_ = std::move(*site);
  auto env = home_.env();
  env["DISPLAY"] = "";
  env["TESSARYN_RADIO_URL"] = site_->origin();
  auto shell = Child::start({TESSARYN_E2E_BINARY}, env, home_.root() / "shell.out", &error);
  ASSERT_TRUE(shell) << error;
  EXPECT_EQ(shell->wait_exit(20s), 1) << output();
  EXPECT_NE(output().find("Tessaryn failed to start: "), std::string::npos) << output();
  EXPECT_TRUE(site_->entries().empty()) << "no page was loaded";
}

TEST_F(ShellE2E, PageStorageOutlivesTheProgram) {
  ASSERT_NO_FATAL_FAILURE(start("storage"));
  ASSERT_TRUE(site_->wait_for_report("storage", kStartPage, 10s)) << site_->dump();
  Display display;
  auto window = main_window(display);
  ASSERT_TRUE(window);
  // The engine writes what a page stored a moment later, and when the
  // program ends at the latest. Its network process is held up here across
  // the end and a while into the next start: the next copy must still read
  // what was stored.
  const auto engine = processes_named_under(shells_.front().pid(), "WebKitNetworkPr");
  ASSERT_EQ(engine.size(), 1u);
  ASSERT_EQ(::kill(engine[0], SIGSTOP), 0);
  std::thread resume([pid = engine[0]] {
    std::this_thread::sleep_for(1500ms);
    ::kill(pid, SIGCONT);
  });
  ASSERT_TRUE(display.request_close(*window));
  const auto code = shells_.front().wait_exit(15s);
  if (code == 0) launch({}, "again.out");
  resume.join();
  ASSERT_EQ(code, 0) << output();
  auto read = site_->wait_for(
      [](const nlohmann::json& e) {
        return e.contains("report") && e["report"].value("kind", "") == "storage" && e["report"].value("visit", 0) == 2;
      },
      kStartTimeout);
  ASSERT_TRUE(read) << site_->dump() << output("again.out");
  EXPECT_EQ((*read)["report"]["value"], "kept") << site_->dump() << output() << output("again.out");
}

TEST_F(ShellE2E, RestartCommandStartsANewCopyAndEndsThisOneWithZero) {
  ASSERT_NO_FATAL_FAILURE(start("restart"));
  EXPECT_EQ(shells_.front().wait_exit(20s), 0) << output();
  auto again = site_->wait_for(
      [](const nlohmann::json& e) {
        return e.contains("report") && e["report"].value("kind", "") == "loaded" &&
               e["report"].value("page", "") == kStartPage && e["report"].value("visit", 0) == 2;
      },
      kStartTimeout);
  ASSERT_TRUE(again) << "no new copy loaded the start page\n" << site_->dump() << output();

  // The new copy is a program like the first: its main window closes it with 0.
  Display display;
  auto window = main_window(display);
  ASSERT_TRUE(window);
  auto pid = display.owner_pid(*window);
  ASSERT_TRUE(pid);
  shells_.push_back(Child::adopt(static_cast<pid_t>(*pid)));
  ASSERT_TRUE(display.request_close(*window));
  EXPECT_EQ(shells_.back().wait_exit(15s), 0) << output();
}

}  // namespace
}  // namespace tessaryn::e2e
