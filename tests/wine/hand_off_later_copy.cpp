// A program with the single-instance service and nothing else, for the tests
// that need a second process: `hand_off_later_copy IDENTIFIER ARGUMENTS...`.
// As a later copy it ends with 0 or 1 as the service decides; as the first
// copy it fails in setup (101).
#include <string>
#include <vector>

#include "framework/app.h"
#include "platform/headless/desktop.h"

int main(int argc, char** argv) {
  namespace fw = tessaryn::fw;
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 2) return 2;
  fw::AppContext context;
  context.config = {{"identifier", args[1]}};
  return tessaryn::headless::run_process(
      [context] {
        auto builder = fw::new_app_builder();
        builder.register_plugin(fw::single_instance_plugin(nullptr));
        builder.set_setup_hook([](fw::App&) -> fw::Result<void> { return fw::fail("setup must not run"); });
        auto app = fw::build_app(std::move(builder), context);
        if (!app) throw fw::FatalError{"build failed: " + app.error().text};
        fw::run_app(std::move(*app), nullptr);
      },
      args);
}
