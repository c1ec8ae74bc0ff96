// The application: builder, services, build, event loop, handles, paths,
// named events, exit and relaunch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/error.h"
#include "base/image.h"

namespace tessaryn::fw {

using base::Image;

class Invoke;
class AccessAuthority;
namespace detail {
struct AppCore;
}

// A reference-counted handle to the running application; any thread may clone it.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  explicit operator bool() const { return core_ != nullptr; }
  detail::AppCore& core() const { return *core_; }
  const std::shared_ptr<detail::AppCore>& shared() const { return core_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
};
inline AppHandle clone_app_handle(const AppHandle& app) { return app; }

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

struct EmbeddedAsset {
  std::string path;        // "/index.html"
  std::string_view bytes;  // as stored (compressed when `compressed`)
  bool compressed = false;
};

// Everything the framework is given to build the application from.
struct AppContext {
  nlohmann::ordered_json config;  // product name, version, identifier, app, bundle and plugin sections
  PackageInfo package;
  std::vector<EmbeddedAsset> assets;
  std::optional<Image> default_icon;
  std::shared_ptr<const AccessAuthority> access;  // decides every page command

  std::string identifier() const;  // config["identifier"], or "" when missing
};

// Services, started in the order registered.
using SecondInstanceFn = void (*)(AppHandle app, std::vector<std::string> args, std::string cwd);
struct Plugin {
  std::string name;  // "single-instance", "global-shortcut", "updater", "shell", "deep-link"
  SecondInstanceFn on_second_instance = nullptr;
};
Plugin single_instance_plugin(SecondInstanceFn callback);
Plugin global_shortcut_plugin();
Plugin updater_plugin();
Plugin shell_plugin();
Plugin deep_link_plugin();

class App;
using InvokeHandler = bool (*)(Invoke& call);  // true: handled (answered or handed on)
using SetupHook = Result<void> (*)(App& app);
using RunEventHandler = void (*)(const AppHandle& app, std::string_view event);
// The web engine has failed for good (`what` says how); the process ends with
// 101 when the hook returns.
using EngineLostHook = void (*)(const AppHandle& app, std::string_view what);

class AppBuilder {
 public:
  AppBuilder& register_plugin(Plugin plugin);
  AppBuilder& set_invoke_handler(InvokeHandler handler);
  AppBuilder& set_setup_hook(SetupHook hook);
  AppBuilder& set_engine_lost_hook(EngineLostHook hook);

  const std::vector<Plugin>& plugins() const { return plugins_; }
  InvokeHandler invoke_handler() const { return invoke_; }
  SetupHook setup_hook() const { return setup_; }
  EngineLostHook engine_lost_hook() const { return engine_lost_; }

 private:
  std::vector<Plugin> plugins_;
  InvokeHandler invoke_ = nullptr;  // default: declines every call
  SetupHook setup_ = nullptr;       // default: does nothing
  EngineLostHook engine_lost_ = nullptr;  // default: the message on standard error
};
AppBuilder new_app_builder();

// The built application. Setup receives it; everything else uses handles.
class App {
 public:
  explicit App(AppHandle handle) : handle_(std::move(handle)) {}
  const AppHandle& handle() const { return handle_; }

 private:
  AppHandle handle_;
};

// Starts the window layer (the toolkit, its display connection) on the
// calling thread, which becomes the main thread. It may run while the
// application context is still being built elsewhere; build_app starts it
// when nobody did, and a failure is kept for build_app to report.
void start_desktop();

// Returns the memory a finished piece of start-up work freed (the context
// build's thread arena) to the system. Main thread.
void release_free_memory();

// Builds the event loop and window layer on the calling thread, which becomes
// the main thread (started by start_desktop when called before), then starts
// the services in order. A later copy of the
// program hands its arguments to the running copy and ends the process with 0
// inside this call.
Result<App> build_app(AppBuilder builder, AppContext context);

// Runs the event loop: the setup hook at the first ready event (an error ends the
// process with 101 after "Failed to setup app: ..."), then every event reaches
// `handler`. Ends the process with the code of the exit request.
[[noreturn]] void run_app(App app, RunEventHandler handler);

// Services looked up by type.
struct DeepLinkService {
  std::string scheme;  // from the "deep-link" configuration section
};
DeepLinkService& deep_link_service(const AppHandle& app);  // fatal when not registered
struct UpdaterService {
  nlohmann::ordered_json config;  // the "updater" plugin section
};
UpdaterService& updater_service(const AppHandle& app);  // fatal when not registered
// The context the application was built from, and its package information.
const AppContext& app_context(const AppHandle& app);
const PackageInfo& package_info(const AppHandle& app);
// Opens a URL with the desktop's default handler (the shell-open service).
Result<void> open_with_default_handler(const AppHandle& app, std::string_view url);

// Paths against per-user base directories.
enum class BaseDirectory { AppLocalData, AppData, AppConfig, Temp };
Result<std::filesystem::path> resolve_app_path(const AppHandle& app, std::string_view name,
                                               BaseDirectory base = BaseDirectory::AppLocalData);

// Named application events. Listeners run on the main thread.
using EventListener = std::function<void(const std::string& payload)>;
std::uint64_t listen_app_event(const AppHandle& app, std::string name, EventListener listener);
void emit_app_event(const AppHandle& app, std::string_view name, std::string payload);

// Asks the event loop to exit with `code` (always queued).
Result<void> request_exit(const AppHandle& app, int code);

// Clean-up, then start the same executable with `args` (argument 0 excluded);
// once it has started, ends this process with 0. When it cannot be started,
// writes "failed to restart: <error>" to standard error, listens for later
// copies again and returns that text: this copy keeps running.
Result<void> relaunch_app(const AppHandle& app, const std::vector<std::string>& args);

// The process arguments recorded at start-up (argument 0 first). Called
// first, on the main thread before any other thread starts; the backend is
// made then too.
void set_process_args(int argc, char** argv);
const std::vector<std::string>& process_args();

// Ends the process with `code` after the framework's clean-up.
[[noreturn]] void exit_process(int code);
// The framework's clean-up before exit (releases the single-instance endpoint);
// runs once, for callers that end the process some other way.
void exit_cleanup();

// The OS facade's message box, shown on the main thread (a worker waits for
// it there), in Win32's terms (MB_ICONERROR = 0x10).
inline constexpr unsigned kMbIconError = 0x10;
void message_box(std::string_view text, std::string_view caption, unsigned flags);

// The web engine the pages need on this desktop, as help for a user whose
// windows cannot open names it: its name, and what to install to get it.
struct WebEngine {
  std::string_view name;
  std::string_view install;
};
WebEngine web_engine();  // any thread

// Main-thread checks.
bool is_main_thread();
void assert_main_thread();

}  // namespace tessaryn::fw
