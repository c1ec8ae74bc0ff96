// What every end-to-end case that starts the real program shares: a fresh
// home, the demo site, the copies of the program it started, and the clean-up
// after the case (the home kept for inspection when the case failed).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "e2e/harness.h"

namespace tessaryn::e2e {

template <class Base = ::testing::Test>
class ProgramTest : public Base {
 protected:
  // Orphaned descendants (a copy started by another copy, the web engine's
  // helpers) come back to this process, so that the case can end them.
  void SetUp() override { Child::become_subreaper(); }

  void TearDown() override {
    shells_.clear();
    site_.reset();
    // The engine's helper processes may still write to the home; they end
    // with their program.
    Child::reap_all(10s);
    if (this->HasFailure()) {
      home_.keep();
      std::printf("kept for inspection: %s\n", home_.root().c_str());
    }
  }

  TempHome home_;
  std::optional<DemoSite> site_;
  std::vector<Child> shells_;
};

}  // namespace tessaryn::e2e
