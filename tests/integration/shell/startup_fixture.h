// A clean per-user environment for one run of the whole program on the
// headless desktop: temporary XDG folders, no site override, standard error
// captured to a file.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tessaryn_settings.h>

#include "framework/core.h"
#include "platform/headless/desktop.h"
#include "shell/startup.h"

namespace tessaryn::testing {

using namespace std::chrono_literals;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline headless::Desktop& desk() { return headless::desktop(); }

// The running program's application handle.
inline fw::AppHandle app() { return fw::AppHandle(fw::detail::process().app.lock()); }

// Waits until everything asked of the program's main thread so far has run.
inline void sync() { ASSERT_TRUE(desk().call_on_main([] {})); }

class StartupEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // A re-executed copy of this test keeps the environment it was given.
    if (std::getenv("TESSARYN_STARTUP_SECOND_COPY") != nullptr) return;
    // Short: the single-instance socket lives below it.
    char tmpl[] = "/tmp/tsu-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "run");
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::unsetenv("TESSARYN_RADIO_URL");
    stderr_path_ = root_ / "stderr.txt";
    saved_stderr_ = ::dup(2);
    const int fd = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }

  void TearDown() override {
    if (saved_stderr_ < 0) return;
    ::dup2(saved_stderr_, 2);
    ::close(saved_stderr_);
    if (HasFailure()) std::fprintf(stderr, "--- program's standard error ---\n%s", captured_stderr().c_str());
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The application's per-user data folder (not created by the fixture).
  std::filesystem::path app_dir() const { return root_ / "data" / std::string(settings::kIdentifier); }
  std::filesystem::path log_path() const { return app_dir() / "startup.log"; }
  std::filesystem::path channel_path() const { return app_dir() / "tessaryn_desktop_site_channel.txt"; }

  void write_channel_file(const std::string& content) {
    std::filesystem::create_directories(app_dir());
    std::ofstream(channel_path(), std::ios::binary) << content;
  }

  std::string captured_stderr() const { return read_file(stderr_path_); }

  // Starts the program as the process would, with `argv`.
  void start(std::vector<std::string> argv = {"tessaryn"}) {
    exit_ = headless::start_process([] { shell::run(); }, std::move(argv));
  }
  // Waits for the program's exit code; -1 when it did not end in time.
  int exit_code(std::chrono::seconds timeout = 10s) {
    if (exit_.wait_for(timeout) != std::future_status::ready) return -1;
    return exit_.get();
  }

  // Starts the program and waits until its main window exists.
  headless::WindowState start_main(std::vector<std::string> argv = {"tessaryn"}) {
    start(std::move(argv));
    EXPECT_TRUE(desk().wait_for_window("main").has_value()) << "the main window never appeared";
    // Setup runs as one piece of main-thread work: once this has run, it is done.
    sync();
    return desk().window_state("main").value_or(headless::WindowState{});
  }

  std::filesystem::path root_;

 private:
  std::filesystem::path stderr_path_;
  int saved_stderr_ = -1;
  std::future<int> exit_;
};

}  // namespace tessaryn::testing
