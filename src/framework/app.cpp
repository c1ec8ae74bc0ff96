/*
 * Builds the desktop application, runs its main loop and ends or restarts the process. A
 * process-wide state holds the arguments, the backend, the main queue and a weak link to the
 * current application core, and the core holds the services, listeners and hooks. build_app starts
 * the backend, publishes the queue and core and then starts the services, and run_app fires the
 * setup hook and drains the queue until the loop ends. Work from other threads reaches the main
 * thread through that queue. The exit paths stop the single-instance listener, so that a later
 * launch does not hand its arguments to a copy that is ending.
 */
#include "framework/app.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "base/log.h"
#include "framework/core.h"
#include "framework/single_instance.h"
#include "platform/os.h"

namespace tessaryn::fw {
namespace detail {

ProcessState& process() {
  static ProcessState* state = new ProcessState();  // outlives every thread that may still read it
  return *state;
}

// The backend is made on first use and shared from then on. begin_process drops it, so the next
// call makes a new one.
std::shared_ptr<Backend> backend() {
  auto& p = process();
  std::lock_guard lock(p.mu);
  if (!p.backend) p.backend = make_backend();
  return p.backend;
}

std::shared_ptr<MainQueue> main_queue() {
  auto& p = process();
  std::lock_guard lock(p.mu);
  return p.queue;
}

// False on every thread after end_process, which stores the empty id that no running thread has.
bool on_main_thread() { return process().main_thread.load() == std::this_thread::get_id(); }


namespace {

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

std::string self_executable() {
  if (auto exe = os::executable_path()) return exe->string();
  const auto& args = process_args();
  return args.empty() ? std::string() : args.front();
}

enum class HandOffRole {
  Listening,  // this copy is the running one now
  HandedOff,  // a running copy took this copy's arguments
  NotTaken,   // a running copy answered but did not take them (said on standard error)
};

// Listens for later copies of the program; their hand-offs reach `callback`
// on the main thread, after setup. A hand-off counts as taken once it is
// queued for the main thread. When a running copy answers instead, this
// copy's arguments go to it and the result says whether it took them.
Result<HandOffRole> listen_for_later_copies(const std::shared_ptr<AppCore>& core, SecondInstanceFn callback) {
  auto endpoint = os::single_instance_endpoint(core->context.identifier());
  if (!endpoint) return fail(std::move(endpoint.error()));
  HandOff own{process_args(), current_dir()};
  // Weak, because the core owns the listener, and a callback that owned the core could close a
  // cycle.
  std::weak_ptr<AppCore> weak = core;
  auto si = start_single_instance(*endpoint, own, [weak, callback, queue = core->queue](HandOff message) {
    // Without a callback the hand-off still counts as taken, so the later copy ends with code 0.
    if (!callback) return true;
    return queue->post([weak, callback, message = std::move(message)]() mutable {
      auto app = weak.lock();
      if (!app) return;
      // This may wait in the core's own after_setup list, so it holds the core weakly too and
      // locks it again when it runs.
      auto handle = [weak, callback, message = std::move(message)]() mutable {
        if (auto again = weak.lock()) callback(AppHandle(again), std::move(message.args), std::move(message.cwd));
      };
      // setup_done and after_setup are read and changed on the main thread, which is why no lock
      // is taken here.
      if (app->setup_done) {
        handle();
      } else {
        app->after_setup.emplace_back(std::move(handle));
      }
    });
  });
  if (!si) return std::unexpected(si.error());
  // No listener means that a running copy answered, and hand_off then tells whether it took the
  // arguments.
  if (!si->listener) {
    if (si->hand_off) return HandOffRole::HandedOff;
    base::eprint("cannot hand this launch to the running copy: " + si->hand_off.error().text);
    return HandOffRole::NotTaken;
  }
  std::lock_guard lock(core->mu);
  core->single_instance = std::move(si->listener);
  return HandOffRole::Listening;
}

// Starts one service; a later copy of the program ends here, with 0 when the
// running copy took its arguments and 1 when it did not.
Result<void> start_plugin(const std::shared_ptr<AppCore>& core, const Plugin& plugin) {
  // One branch is a temporary, so the expression yields a new value whose life the reference
  // extends. It is a copy of the section, and a missing section counts as an empty object.
  const auto& plugins = core->context.config.contains("plugins") ? core->context.config["plugins"]
                                                                  : nlohmann::ordered_json::object();
  if (plugin.name == "single-instance") {
    auto role = listen_for_later_copies(core, plugin.on_second_instance);
    if (!role) return std::unexpected(role.error());
    if (*role == HandOffRole::HandedOff) exit_process(0);
    if (*role == HandOffRole::NotTaken) exit_process(1);
  } else if (plugin.name == "deep-link") {
    DeepLinkService service;
    if (plugins.contains("deep-link")) {
      const auto& section = plugins["deep-link"];
      // Each contains() must come before its access, because operator[] on a const JSON object
      // requires the key to exist. Only the first entry of "schemes" is used.
      if (section.contains("desktop") && section["desktop"].contains("schemes") &&
          section["desktop"]["schemes"].is_array() && !section["desktop"]["schemes"].empty() &&
          section["desktop"]["schemes"][0].is_string())
        service.scheme = section["desktop"]["schemes"][0].get<std::string>();
    }
    std::lock_guard lock(core->mu);
    core->deep_link = std::move(service);
  } else if (plugin.name == "updater") {
    UpdaterService service;
    service.config = plugins.contains("updater") ? plugins["updater"] : nlohmann::ordered_json::object();
    std::lock_guard lock(core->mu);
    core->updater = std::move(service);
  } else if (plugin.name == "shell") {
    std::lock_guard lock(core->mu);
    core->shell_open = true;
  }
  // "global-shortcut": nothing to start while no shortcut is registered.
  return {};
}

}  // namespace
}  // namespace detail

// Resets the process state for a new run and makes the calling thread the main one. The exiting
// and cleaned_up flags must be cleared, or exit_cleanup would return without stopping the new
// run's listener.
void begin_process(std::vector<std::string> args) {
  auto& p = detail::process();
  std::shared_ptr<detail::MainQueue> old;
  {
    std::lock_guard lock(p.mu);
    p.backend.reset();
    old = std::move(p.queue);
    p.app.reset();
    p.args = std::move(args);
    p.cleaned_up = false;
  }
  // Closed after the lock is released, so whatever closing sets off can take p.mu.
  if (old) old->close();
  p.exiting.store(false);
  p.main_thread.store(std::this_thread::get_id());
}

void end_process() {
  auto& p = detail::process();
  // The thread is ending, and its id may be handed to a new thread.
  p.main_thread.store(std::thread::id());
  if (auto q = detail::main_queue()) q->close();
  std::shared_ptr<os::SingleInstanceListener> si;
  {
    std::lock_guard lock(p.mu);
    if (auto app = p.app.lock()) {
      // The process lock is taken before the core's, here and in exit_cleanup; new code must keep
      // that order or two threads can deadlock. The listener is copied out so that stop() runs
      // with neither lock held.
      std::lock_guard app_lock(app->mu);
      si = app->single_instance;
    }
  }
  if (si) si->stop();
}

std::size_t queued_main_work() {
  auto queue = detail::main_queue();
  return queue ? queue->size() : 0;
}

// A missing or non-string identifier gives an empty string, which resolve_app_path turns into an
// error for the per-application folders.
std::string AppContext::identifier() const {
  auto it = config.find("identifier");
  if (it == config.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Plugin single_instance_plugin(SecondInstanceFn callback) { return Plugin{"single-instance", callback}; }
Plugin global_shortcut_plugin() { return Plugin{"global-shortcut", nullptr}; }
Plugin updater_plugin() { return Plugin{"updater", nullptr}; }
Plugin shell_plugin() { return Plugin{"shell", nullptr}; }
Plugin deep_link_plugin() { return Plugin{"deep-link", nullptr}; }

AppBuilder& AppBuilder::register_plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::set_invoke_handler(InvokeHandler handler) {
  invoke_ = handler;
  return *this;
}
AppBuilder& AppBuilder::set_setup_hook(SetupHook hook) {
  setup_ = hook;
  return *this;
}
AppBuilder& AppBuilder::set_engine_lost_hook(EngineLostHook hook) {
  engine_lost_ = hook;
  return *this;
}
AppBuilder new_app_builder() { return AppBuilder(); }

// A failure of init is dropped here, since build_app calls init again and returns the error.
void start_desktop() {
  detail::process().main_thread.store(std::this_thread::get_id());
  (void)detail::backend()->init();
}

void release_free_memory() { os::release_free_memory(); }

Result<App> build_app(AppBuilder builder, AppContext context) {
  auto& p = detail::process();
  p.main_thread.store(std::this_thread::get_id());
  auto backend = detail::backend();
  if (auto ok = backend->init(); !ok) return std::unexpected(ok.error());

  auto core = std::make_shared<detail::AppCore>();
  core->context = std::move(context);
  core->invoke = builder.invoke_handler();
  core->setup = builder.setup_hook();
  core->engine_lost = builder.engine_lost_hook();
  core->plugins = builder.plugins();
  core->backend = backend;
  // The wake function holds the backend and not the core, because the core owns the queue and
  // would otherwise keep itself alive.
  core->queue = std::make_shared<detail::MainQueue>([backend] { backend->wake(); });
  {
    std::lock_guard lock(p.mu);
    // Published before the services start, so that code they reach, such as exit_process, already
    // finds this queue and core. The process keeps only a weak link to the core, which lives as
    // long as its handles.
    p.queue = core->queue;
    p.app = core;
  }
  // A folder that cannot be resolved does not stop the build; the backend is then simply not given
  // one.
  if (auto data = resolve_app_path(AppHandle(core), "", BaseDirectory::AppLocalData))
    backend->set_web_data_directory(data->string());
  // Services start in the order of registration, and the first error ends the build.
  for (const auto& plugin : core->plugins) {
    if (auto ok = detail::start_plugin(core, plugin); !ok) return std::unexpected(ok.error());
  }
  return App(AppHandle(core));
}

// Ends in exit_process with the loop's code and not by returning it. On start the order is the
// "ready" event, the setup hook, the setup_done flag and then the hand-offs that arrived early.
void run_app(App app, RunEventHandler handler) {
  auto core = app.handle().shared();
  AppHandle handle = app.handle();
  LoopHooks hooks;
  hooks.ready = [core, handle, handler] {
    detail::main_boundary([&] {
      if (handler) handler(handle, "ready");
      if (core->setup) {
        App built(handle);
        auto ok = core->setup(built);
        if (!ok) {
          base::eprint("Failed to setup app: error encountered during setup hook: " + ok.error().text);
          exit_process(101);
        }
      }
      core->setup_done = true;
    });
    // The list is emptied before its entries run, so none of them can change the vector being
    // walked. Hand-offs handled after this point see setup_done and run at once.
    auto waiting = std::exchange(core->after_setup, {});
    for (auto& hand_off : waiting) detail::main_boundary(hand_off);
  };
  hooks.drain = [queue = core->queue] { queue->drain(); };
  int code = core->backend->run_loop(std::move(hooks));
  // Closed before the "exit" event, as no loop is left to drain the queue.
  core->queue->close();
  detail::main_boundary([&] {
    if (handler) handler(handle, "exit");
  });
  exit_process(code);
}

// The plugin must have been registered with the builder; asking without it is fatal and not an
// error result.
DeepLinkService& deep_link_service(const AppHandle& app) {
  auto& core = app.core();
  std::lock_guard lock(core.mu);
  if (!core.deep_link) fatal("the deep-link service is not registered");
  return *core.deep_link;
}

UpdaterService& updater_service(const AppHandle& app) {
  auto& core = app.core();
  std::lock_guard lock(core.mu);
  if (!core.updater) fatal("the updater service is not registered");
  return *core.updater;
}

const AppContext& app_context(const AppHandle& app) { return app.core().context; }
const PackageInfo& package_info(const AppHandle& app) { return app.core().context.package; }

Result<void> open_with_default_handler(const AppHandle& app, std::string_view url) {
  auto& core = app.core();
  {
    // The lock ends before ask_main, so the wait for the main thread does not block work there
    // that needs the same lock.
    std::lock_guard lock(core.mu);
    if (!core.shell_open) return fail("the shell-open service is not registered");
  }
  // The view is copied into a string because the task runs on the main thread and must not depend
  // on the caller's buffer.
  return detail::ask_main<void>(core.queue, [target = std::string(url)]() -> Result<void> {
    if (auto opened = os::open_url(target); !opened) return fail(std::move(opened.error()));
    return {};
  });
}

Result<std::filesystem::path> resolve_app_path(const AppHandle& app, std::string_view name, BaseDirectory base) {
  std::string identifier = app.core().context.identifier();
  std::expected<std::filesystem::path, std::string> dir;
  switch (base) {
    case BaseDirectory::AppLocalData:
      dir = os::user_folder(os::UserFolder::LocalData);
      break;
    case BaseDirectory::AppData:
      dir = os::user_folder(os::UserFolder::Data);
      break;
    case BaseDirectory::AppConfig:
      dir = os::user_folder(os::UserFolder::Config);
      break;
    // Temporary paths return early and carry no application identifier, so they work even when it
    // is empty.
    case BaseDirectory::Temp: {
      std::error_code ec;
      auto tmp = std::filesystem::temp_directory_path(ec);
      if (ec) return fail("unknown path: no temporary directory");
      return name.empty() ? tmp : tmp / name;
    }
  }
  if (!dir) return fail("unknown path: " + dir.error());
  if (identifier.empty()) return fail("unknown path: the application identifier is empty");
  auto out = *dir / identifier;
  // Appending an empty name would leave a trailing separator, hence the separate case. With folder
  // "D", identifier "a.b" and name "x.db" the result is "D/a.b/x.db".
  return name.empty() ? out : out / name;
}

std::uint64_t listen_app_event(const AppHandle& app, std::string name, EventListener listener) {
  auto& core = app.core();
  std::lock_guard lock(core.mu);
  std::uint64_t id = core.next_listener++;
  // Ids come from one counter for all event names. The listener sits behind a shared pointer so
  // that emit_app_event can keep it without copying the function.
  core.listeners[std::move(name)].emplace_back(id, std::make_shared<EventListener>(std::move(listener)));
  return id;
}

void emit_app_event(const AppHandle& app, std::string_view name, std::string payload) {
  std::vector<std::shared_ptr<EventListener>> targets;
  {
    auto& core = app.core();
    std::lock_guard lock(core.mu);
    auto it = core.listeners.find(name);
    if (it == core.listeners.end()) return;
    // The pointers are collected under the lock and called later without it, so a listener may
    // itself register or emit. One registered after this point does not get this event.
    for (const auto& entry : it->second) targets.push_back(entry.second);
  }
  (void)run_on_main_thread(app, [targets = std::move(targets), payload = std::move(payload)] {
    for (const auto& listener : targets) (*listener)(payload);
  });
}

Result<void> request_exit(const AppHandle& app, int code) {
  auto& core = app.core();
  // Success means only that the request was queued; the loop quits when the main thread gets to
  // it.
  if (!core.queue->post([backend = core.backend, code] { backend->quit(code); })) return std::unexpected(send_failed());
  return {};
}

void exit_cleanup() {
  auto& p = detail::process();
  std::shared_ptr<os::SingleInstanceListener> si;
  {
    std::lock_guard lock(p.mu);
    // Makes repeated calls harmless: relaunch_app cleans up first, and the exit_process that
    // follows a successful start finds nothing left to do.
    if (p.cleaned_up) return;
    p.cleaned_up = true;
    if (auto app = p.app.lock()) {
      std::lock_guard app_lock(app->mu);
      si = app->single_instance;
    }
  }
  if (si) si->stop();
}

Result<void> relaunch_app(const AppHandle& app, const std::vector<std::string>& args) {
  // The socket goes first: the new copy must not hand off to this dying one.
  exit_cleanup();
  auto& core = app.core();
  std::string exe = detail::self_executable();
  auto spawned = detail::ask_main<void>(core.queue, [exe, args]() -> Result<void> {
    if (auto started = os::spawn_process(exe, args); !started) return fail(std::move(started.error()));
    return {};
  });
  if (spawned) exit_process(0);
  std::string line = "failed to restart: " + spawned.error().text;
  base::eprint(line);
  // This copy goes on: it is the running copy again.
  {
    auto& p = detail::process();
    std::lock_guard lock(p.mu);
    // Cleared so that a later exit stops the listener that is started again below.
    p.cleaned_up = false;
  }
  SecondInstanceFn callback = nullptr;
  bool had_listener = false;
  for (const auto& plugin : core.plugins) {
    if (plugin.name == "single-instance") {
      had_listener = true;
      callback = plugin.on_second_instance;
    }
  }
  if (had_listener) {
    // A failure to listen again is only printed, because the caller needs the error of the restart
    // itself.
    if (auto listening = detail::listen_for_later_copies(app.shared(), callback); !listening) {
      base::eprint("failed to listen for later copies again: " + listening.error().text);
    }
  }
  return fail(std::move(line));
}

void set_process_args(int argc, char** argv) {
  auto& p = detail::process();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  {
    std::lock_guard lock(p.mu);
    p.args = std::move(args);
  }
  // A main thread that is already recorded is kept; only the empty id is replaced.
  if (p.main_thread.load() == std::thread::id()) p.main_thread.store(std::this_thread::get_id());
  // The backend is made now, while this is the only thread: it may set the
  // environment that the processes it starts inherit.
  (void)detail::backend();
}

const std::vector<std::string>& process_args() {
  // Written once at start-up before any other thread reads them.
  return detail::process().args;
}

void exit_process(int code) {
  auto& p = detail::process();
  // Set before the cleanup, so the process already reads as exiting while the listener is being
  // stopped.
  p.exiting.store(true);
  exit_cleanup();
  os::exit_process(code);
}

void message_box(std::string_view text, std::string_view caption, unsigned flags) {
  // The texts are converted and captured by value, so the box can be shown from another thread
  // whatever happens to the caller's views.
  auto show = [wide_text = os::to_wide(text), wide_caption = os::to_wide(caption), flags] {
    (void)os::message_box(0, wide_text.c_str(), wide_caption.c_str(), flags);
  };
  auto queue = detail::main_queue();
  // The main thread shows the box directly, as waiting there for its own queue would never end.
  // Before build_app there is no queue, so the calling thread shows it.
  if (detail::on_main_thread() || !queue) {
    show();
    return;
  }
  (void)detail::ask_main<void>(queue, [show]() -> Result<void> {
    show();
    return {};
  });
}

WebEngine web_engine() { return detail::backend()->web_engine(); }

bool is_main_thread() { return detail::on_main_thread(); }

void assert_main_thread() {
#ifndef NDEBUG
  if (!detail::on_main_thread()) {
    base::eprint("fatal: a main-thread-only operation was called on another thread");
    std::abort();
  }
#endif
}

}  // namespace tessaryn::fw
