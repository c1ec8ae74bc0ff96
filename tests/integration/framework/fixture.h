// A small program on the headless desktop: built with the given access check
// and invoke handler, it runs a test-provided setup on the main thread.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/bridge.h"
#include "framework/window.h"
#include "platform/headless/desktop.h"

namespace tessaryn::testing {

// Grants every call, or refuses every key in `refused`.
class TestAuthority : public fw::AccessAuthority {
 public:
  explicit TestAuthority(std::string refused = {}) : refused_(std::move(refused)) {}
  bool allows(std::string_view key, std::string_view, const fw::PageOrigin& origin) const override {
    return origin.url.has_value() && key != refused_;
  }

 private:
  std::string refused_;
};

fw::AppContext test_context(std::shared_ptr<const fw::AccessAuthority> access = std::make_shared<TestAuthority>());

// Runs a program whose setup calls `on_setup(app)` on the main thread.
class TestProgram {
 public:
  explicit TestProgram(std::function<void(const fw::AppHandle&)> on_setup, fw::InvokeHandler handler = nullptr,
                       fw::AppContext context = test_context());
  ~TestProgram();

  // The application, once setup has run.
  fw::AppHandle app();
  // Asks the program to exit with `code` and returns its exit code.
  int exit(int code = 0);
  // The exit code once the program has ended by itself.
  int wait();

 private:
  std::future<int> exit_code_;
  std::promise<fw::AppHandle> ready_;
  std::shared_future<fw::AppHandle> app_;
  std::optional<int> code_;
};

fw::WebviewWindowBuilder window_builder(const fw::AppHandle& app, std::string label,
                                        std::string url = "https://site.test/page");

}  // namespace tessaryn::testing
