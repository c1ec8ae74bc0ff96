// What the end-to-end tests that drive the real program through the demo
// site's control page (/mdt/controls) share: the program with its main window
// on that page.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "e2e/harness.h"
#include "e2e/program_test.h"

namespace tessaryn::e2e {

inline constexpr const char* kControlPage = "/mdt/controls";
inline constexpr auto kStartTimeout = 30s;

template <class Base = ::testing::Test>
class ControlPageTest : public ProgramTest<Base> {
 protected:
  using ProgramTest<Base>::home_;
  using ProgramTest<Base>::site_;
  using ProgramTest<Base>::shells_;

  // The demo site and the program, its main window on the control page;
  // `env` is added to the program's environment.
  void start(const std::map<std::string, std::string>& env = {}) {
    std::string error;
    auto site = DemoSite::start(home_, "controls", &error);
    ASSERT_TRUE(site) << error;
    site_ = std::move(*site);
    auto shell = start_shell(home_, *site_, {}, "shell.out", &error, {}, env);
    ASSERT_TRUE(shell) << error;
    shells_.push_back(std::move(*shell));
    ASSERT_TRUE(site_->wait_for_report("loaded", kControlPage, kStartTimeout))
        << "the control page never reported; program output:\n"
        << output() << "\nsite log:\n"
        << site_->dump();
  }

  // What the program has written so far.
  std::string output() const { return read_file(home_.root() / "shell.out"); }

  // The program start() started.
  Child& shell() { return shells_.front(); }
};

}  // namespace tessaryn::e2e
