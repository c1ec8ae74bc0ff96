// The whole program on the headless desktop with a release endpoint of our
// own on 127.0.0.1 (a small python server, plain and, when asked, over TLS
// with a throwaway self-signed certificate) and the update service pointed
// at it with a test key.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "integrations/updater/http_client.h"
#include "integrations/updater/updater_task.h"
#include "platform/headless/os_desktop.h"
#include "integration/shell/cmd_fixture.h"
#include "unit/updater/minisign_signer.h"
#include "fixtures/silent_server.h"

extern char** environ;

namespace tessaryn::updatertest {

using namespace std::chrono_literals;
using testing::app;
using testing::desk;
using testing::read_file;
using testing::split_lines;
using headless::os_desktop;

inline const std::string kLine = "[tessaryn-updater] ";

// An executable installer of `size` bytes.
inline std::string installer(std::size_t size) { return "MZ" + std::string(size - 2, 'x'); }

// Runs the task on this thread, as the worker would; true when it ended
// the process.
inline bool run_task() {
  try {
    updater::updater_task(updater::UpdaterTaskState{app()});
  } catch (const fw::ProcessExit& e) {
    EXPECT_EQ(e.code, 0);
    return true;
  }
  return false;
}

class UpdateTest : public cmdtest::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    tmp_ = root_ / "tmp";
    std::filesystem::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                             "NO_PROXY", "no_proxy", "REQUEST_METHOD", "SYSTEMROOT"})
      ::unsetenv(name);
    key_ = testing::TestKey::generate();
  }

  void TearDown() override {
    updater::transfer_bounds() = updater::TransferBounds{};
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGTERM);
      ::waitpid(server_pid_, nullptr, 0);
    }
    CommandTest::TearDown();
  }

  // Starts the endpoint with these routes, over TLS as well when asked;
  // returns its plain base URL.
  std::string serve(const nlohmann::json& routes, bool tls = false) {
    const auto routes_file = root_ / "routes.json", port_file = root_ / "port";
    const auto cert = root_ / "cert.pem", key = root_ / "key.pem";
    std::ofstream(routes_file) << routes.dump();
    std::string script = TESSARYN_RELEASE_SERVER, routes_arg = routes_file, port_arg = port_file,
                log_arg = log_file(), cert_arg = cert, key_arg = key;
    std::string python = "python3";
    std::vector<char*> argv = {python.data(), script.data(), routes_arg.data(), port_arg.data(), log_arg.data()};
    if (tls) {
      const std::string make_cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                                    " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                    key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(make_cert.c_str()), 0) << "openssl could not make a certificate";
      argv.insert(argv.end(), {cert_arg.data(), key_arg.data()});
    }
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&server_pid_, "python3", nullptr, nullptr, argv.data(), environ), 0);
    // Up to 20 s: on a loaded machine the interpreter alone can take seconds to start.
    for (int i = 0; i < 2000 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
    std::istringstream ports(read_file(port_file));
    ports >> port_ >> tls_port_;
    EXPECT_FALSE(port_.empty()) << "the release server did not start";
    return base();
  }
  std::string base() const { return "http://127.0.0.1:" + port_; }
  std::string tls_base() const { return "https://127.0.0.1:" + tls_port_; }

  // A route whose body is the file written from `bytes`.
  nlohmann::json file_route(const std::string& name, std::string_view bytes) {
    const auto path = root_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return {{"body_file", path.string()}};
  }

  // Points the running program's update service at `endpoints`.
  void configure(std::vector<std::string> endpoints, std::optional<std::string> pubkey = std::nullopt) {
    auto& config = fw::updater_service(app()).config;
    config["endpoints"] = endpoints;
    config["pubkey"] = pubkey.value_or(key_.pubkey_text());
    config["dangerousInsecureTransportProtocol"] = true;
    config.erase("dangerousAcceptInvalidCerts");
  }
  // As a release build is set up: https only. The test server's certificate
  // is its own, so certificates are not validated.
  void configure_https(std::vector<std::string> endpoints, std::optional<std::string> pubkey = std::nullopt) {
    configure(std::move(endpoints), std::move(pubkey));
    auto& config = fw::updater_service(app()).config;
    config.erase("dangerousInsecureTransportProtocol");
    config["dangerousAcceptInvalidCerts"] = true;
  }

  // A static manifest offering `version` at `url`, signed for `artifact`.
  std::string manifest(const std::string& version, const std::string& url, std::string_view artifact) const {
    nlohmann::json doc = {{"version", version},
                          {"notes", "notes"},
                          {"pub_date", "2026-12-01T10:00:00Z"},
                          {"platforms",
                           {{"windows-x86_64", {{"url", url}, {"signature", testing::signature_text(key_, artifact)}}}}}};
    return doc.dump();
  }

  std::string log_file() const { return (root_ / "requests.log").string(); }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : split_lines(read_file(log_file())))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // The update task's lines on standard error.
  std::vector<std::string> updater_lines() const {
    std::vector<std::string> out;
    for (const auto& line : split_lines(captured_stderr()))
      if (line.starts_with("[tessaryn-updater]")) out.push_back(line);
    return out;
  }
  std::vector<std::filesystem::path> update_folders() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }

  testing::TestKey key_;
  std::filesystem::path tmp_;
  std::string port_, tls_port_;
  pid_t server_pid_ = -1;
};

}  // namespace tessaryn::updatertest
