// A test of the real program whose main window is on the demo site's control
// page (/mdt/controls), driven through the actions the page takes from the site.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "e2e/harness.h"

namespace tessaryn::e2e {

inline constexpr const char* kControlPage = "/mdt/controls";

class ControlPageTest : public ::testing::Test {
 protected:
  void SetUp() override { Child::become_subreaper(); }

  void TearDown() override {
    shell_.reset();
    site_.reset();
    // The engine's helper processes may still write to the home; they end
    // with their program.
    Child::reap_all(10s);
    if (HasFailure()) {
      home_.keep();
      std::printf("kept for inspection: %s\n", home_.root().c_str());
    }
  }

  // The demo site and the program, its main window on the control page.
  void start() {
    std::string error;
    auto site = DemoSite::start(home_, "controls", &error);
    ASSERT_TRUE(site) << error;
    site_ = std::move(*site);
    auto shell = start_shell(home_, *site_, {}, "shell.out", &error);
    ASSERT_TRUE(shell) << error;
    shell_ = std::move(*shell);
    ASSERT_TRUE(site_->wait_for_report("loaded", kControlPage, 30s))
        << "the control page never reported; program output:\n"
        << output() << "\nsite log:\n"
        << site_->dump();
  }

  // The program's standard output and error so far.
  std::string output() const { return read_file(home_.root() / "shell.out"); }

  TempHome home_;
  std::optional<DemoSite> site_;
  std::optional<Child> shell_;
};

}  // namespace tessaryn::e2e
