// What the end-to-end tests that drive the real program through the demo
// site's control page (/mdt/controls) share: a fresh home, the site, the
// program with its main window on that page, and the clean-up after each case
// (the home kept for inspection when the case failed).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "e2e/harness.h"

namespace tessaryn::e2e {

inline constexpr const char* kControlPage = "/mdt/controls";
inline constexpr auto kStartTimeout = 30s;

template <class Base = ::testing::Test>
class ControlPageTest : public Base {
 protected:
  void SetUp() override { Child::become_subreaper(); }

  void TearDown() override {
    shell_.reset();
    site_.reset();
    Child::reap_all(10s);
    if (this->HasFailure()) {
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
    ASSERT_TRUE(site_->wait_for_report("loaded", kControlPage, kStartTimeout))
        << "the control page never reported; program output:\n"
        << output() << "\nsite log:\n"
        << site_->dump();
  }

  // What the program has written so far.
  std::string output() const { return read_file(home_.root() / "shell.out"); }

  TempHome home_;
  std::optional<DemoSite> site_;
  std::optional<Child> shell_;
};

}  // namespace tessaryn::e2e
