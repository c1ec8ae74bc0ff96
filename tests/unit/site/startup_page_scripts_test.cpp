// Runs the page scripts in node against a fake window/document (see
// page_scripts_harness.js); each case is one scenario of the harness.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "site/page_scripts.h"

namespace {

// The harness gets the path of a JSON file, which maps window labels to their scripts, and the
// name of one scenario. Callers compare the result with exactly "ok\n", so a stray message, a
// failing exit or a node that does not start fails the case.
std::string run_case(const std::string& name) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("tessaryn-page-scripts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  nlohmann::json scripts;
  for (const char* label : {"main", "bodycam-hud", "mini-mdt-overlay", "gps-hud", "radio-overlay", "phone-overlay"}) {
    scripts[label] = tessaryn::site::init_script_for(label);
  }
  const auto json_path = dir / "scripts.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before node reads it.
  std::ofstream(json_path) << scripts.dump();

  const std::string command = std::string(TESSARYN_NODE) + " " + TESSARYN_PAGE_SCRIPTS_HARNESS + " " +
                              json_path.string() + " " + name + " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // pclose gives a wait status, so on Linux an exit code of 1 is reported as 256.
    const int status = ::pclose(pipe);
    if (status != 0) output += "\n(exit status " + std::to_string(status) + ")";
  }
  std::filesystem::remove_all(dir);
  return output;
}

TEST(PageScripts, PttMessagesBecomeEvents) { EXPECT_EQ(run_case("ptt-messages"), "ok\n"); }
TEST(PageScripts, BridgeInstalledOncePerDocument) { EXPECT_EQ(run_case("once-per-document"), "ok\n"); }
TEST(PageScripts, WithoutHostChannel) { EXPECT_EQ(run_case("no-host-channel"), "ok\n"); }
TEST(PageScripts, BackgroundPerWindow) { EXPECT_EQ(run_case("backgrounds"), "ok\n"); }
TEST(PageScripts, MissingBodyOrRoot) { EXPECT_EQ(run_case("missing-body-or-root"), "ok\n"); }
TEST(PageScripts, AppleHostKeyFilter) { EXPECT_EQ(run_case("apple-key-filter"), "ok\n"); }

}  // namespace
