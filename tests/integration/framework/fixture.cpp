/*
 * Runs a whole framework program inside a test and hands the test thread its application handle
 * and exit code. The constructor parks the setup callback and the ready promise in two globals,
 * because run_setup captures nothing and has to find them there. run_setup calls the callback and
 * then fulfils the promise that app() waits on. The exit code is read in wait(), which exit() and
 * the destructor rely on.
 */
#include "fixture.h"

#include <gtest/gtest.h>

namespace tessaryn::testing {
namespace {

std::function<void(const fw::AppHandle&)>* g_setup = nullptr;
std::promise<fw::AppHandle>* g_ready = nullptr;

fw::Result<void> run_setup(fw::App& app) {
  (*g_setup)(app.handle());
  // Fulfilled only after the callback has returned, so a test that gets the handle from app() can
  // look up the windows its setup built.
  g_ready->set_value(app.handle());
  return {};
}

}  // namespace

fw::AppContext test_context(std::shared_ptr<const fw::AccessAuthority> access) {
  fw::AppContext context;
  context.config = {{"identifier", "test.tessaryn.framework"}};
  context.access = std::move(access);
  return context;
}

TestProgram::TestProgram(std::function<void(const fw::AppHandle&)> on_setup, fw::InvokeHandler handler,
                         fw::AppContext context) {
  app_ = ready_.get_future().share();
  g_setup = new std::function<void(const fw::AppHandle&)>(std::move(on_setup));
  g_ready = &ready_;
  exit_code_ = headless::start_process(
      [handler, context = std::move(context)]() mutable {
        auto builder = fw::new_app_builder();
        builder.set_invoke_handler(handler).set_setup_hook(run_setup);
        auto app = fw::build_app(std::move(builder), std::move(context));
        if (!app) throw fw::FatalError{app.error().text};
        fw::run_app(std::move(*app), nullptr);
      },
      {"program"});
}

TestProgram::~TestProgram() {
  if (!code_) exit(0);
}

fw::AppHandle TestProgram::app() {
  if (app_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) ADD_FAILURE() << "setup never ran";
  return app_.get();
}

int TestProgram::exit(int code) {
  if (code_) return *code_;
  (void)fw::request_exit(app(), code);
  return wait();
}

int TestProgram::wait() {
  if (code_) return *code_;
  if (exit_code_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the program did not end";
    std::abort();
  }
  // A std::future gives its value once, so the code is kept for later calls; its presence also
  // tells the destructor that the program has already ended.
  code_ = exit_code_.get();
  return *code_;
}

fw::WebviewWindowBuilder window_builder(const fw::AppHandle& app, std::string label, std::string url) {
  return fw::new_webview_window_builder(app, std::move(label), *base::Url::parse(url));
}

}  // namespace tessaryn::testing
