#include "shell/startup.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "framework/runtime.h"
#include "integrations/discord/discord_presence.h"
#include "manifest/app_context.h"
#include "manifest/plugin_commands.h"
#include "shell/background_threads.h"
#include "shell/deep_links.h"
#include "shell/dispatcher.h"
#include "shell/main_window.h"
#include "shell/startup_log.h"
#include "site/site_origin.h"

namespace tessaryn::shell {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Shown when the main window cannot be built; the error text follows
// "Details: ". It names the web engine of the desktop the program runs on.
std::string window_help_message() {
  const fw::WebEngine engine = fw::web_engine();
  return fmt::format(
      "Tessaryn could not open its window.\n"
      "\n"
      "This is usually missing or broken {}.\n"
      "\n"
      "Try:\n"
      "\u2022 Reinstall from {}\n"
      "\u2022 Install {}\n"
      "\u2022 Temporarily disable antivirus blocking Tessaryn\n"
      "\n"
      "Details: ",
      engine.name, site::download_page_url().href(), engine.install);
}

// The context is built on its own thread while the main thread starts the
// desktop; a failed build ends the process before anything is shown. What the
// build freed in its thread's arena goes back to the system.
fw::AppContext build_context_off_main_thread() {
  auto thread = fw::spawn_thread(fw::ThreadOptions{"gen-app-context", kContextStackBytes},
                                 [] { return manifest::build_app_context(manifest::EMBEDDED_ASSETS); });
  if (!thread) fw::fatal("unable to create thread with 8MiB stack: " + thread.error().text);
  fw::start_desktop();
  auto context = thread->join();
  if (!context) {
    base::eprint("[tessaryn-startup] the generated application context panicked during creation: " +
                 context.error().text);
    fw::exit_process(101);
  }
  fw::release_free_memory();
  return *std::move(context);
}

// Once the event loop has ended: later copies no longer hand their links to
// this one, then the presence exchanges still waiting get their short time.
void on_run_event(const fw::AppHandle&, std::string_view event) {
  if (event != "exit") return;
  fw::exit_cleanup();
  discord::finish_presence();
}

// The pages cannot be kept alive: said in the fatal box before the process ends.
void on_engine_lost(const fw::AppHandle&, std::string_view what) {
  show_fatal_error("Tessaryn stopped: " + std::string(what));
}

void spawn_detached(std::string name, void (*body)(fw::AppHandle), const fw::AppHandle& app) {
  auto thread = fw::spawn_thread(fw::ThreadOptions{std::move(name)},
                                 [body, handle = fw::clone_app_handle(app)]() mutable { body(std::move(handle)); });
  if (!thread) fw::fatal("failed to spawn thread");
}

}  // namespace

void run() {
  auto builder = fw::new_app_builder();
  builder.register_plugin(fw::single_instance_plugin(on_second_instance))
      .register_plugin(fw::global_shortcut_plugin())
      .register_plugin(fw::updater_plugin())
      .register_plugin(fw::shell_plugin())
      .register_plugin(fw::deep_link_plugin())
      .set_invoke_handler(dispatch_command)
      .set_setup_hook(setup)
      .set_engine_lost_hook(on_engine_lost);

  fw::AppContext context = build_context_off_main_thread();

  auto app = fw::build_app(std::move(builder), std::move(context));
  if (!app) {
    show_fatal_error("Tessaryn failed to start: " + app.error().text);
    fw::exit_process(1);
  }
  manifest::register_plugin_commands(app->handle());
  fw::run_app(*std::move(app), on_run_event);
}

fw::Result<void> setup(fw::App& app) {
  const fw::AppHandle& handle = app.handle();
  startup_log(handle, "setup start");
  site::store_site_origin(site::initial_site_url(handle));

  if (auto opened = open_main_window(handle); !opened) {
    startup_log(handle, "open_main_window failed: " + opened.error().text);
    show_fatal_error(window_help_message() + opened.error().text);
    return std::unexpected(opened.error());
  }

  for (const std::string& arg : fw::process_args()) handle_deep_link(handle, arg);

  (void)fw::deep_link_service(handle);
  fw::listen_app_event(handle, "deep-link://new-url",
                       [listener_app = fw::clone_app_handle(handle)](const std::string& payload) {
                         on_deep_link_urls(listener_app, payload);
                       });

  spawn_detached("hotkey-poll", [](fw::AppHandle a) { hotkey_poll_loop(std::move(a)); }, handle);
  spawn_detached("updater-delay", delayed_updater_start, handle);

  startup_log(handle, "setup complete");
  return {};
}

int process_entry(int argc, char** argv) {
  fw::set_process_args(argc, argv);
  try {
    run();
  } catch (const fw::FatalError& error) {
    base::eprint(error.message);
    fw::exit_process(101);
  }
  return 0;
}

}  // namespace tessaryn::shell
