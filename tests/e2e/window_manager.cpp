/*
 * Turns the build's list of window managers into runnable entries, and starts a chosen one next to
 * a private session bus, both as child processes with their files under the test's home. The bus
 * must come up first, because the window manager is handed its address through the environment.
 * Each stage is polled with a time limit, and a failure at either gives nullopt.
 */
#include "e2e/window_manager.h"

#include <fstream>
#include <sstream>

#include "e2e/x11_probe.h"

namespace tessaryn::e2e {
namespace fs = std::filesystem;

std::vector<WindowManagerProgram> installed_window_managers() {
  std::vector<WindowManagerProgram> found;
  std::istringstream list{std::string(TESSARYN_E2E_WINDOW_MANAGERS)};
  for (std::string entry; std::getline(list, entry, ',');) {
    const auto eq = entry.find('=');
    // Splits at the first '=': "i3=/usr/bin/i3" gives "i3" and "/usr/bin/i3", while "i3=" and an
    // entry without '=' are dropped.
    if (eq != std::string::npos && eq + 1 < entry.size()) found.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
  }
  return found;
}

namespace {

// i3 reads its own configuration or, without one, starts a wizard; this one
// has no bar and no rules, so every window is handled as i3 handles it.
constexpr const char* kI3Config =
    "# i3 config file (v4)\n"
    "font pango:monospace 8\n";

std::vector<std::string> command_line(const WindowManagerProgram& program, const TempHome& home) {
  if (program.name == "i3") {
    const fs::path config = home.root() / "i3.config";
    // The temporary stream closes at the end of this statement, so the file is complete before i3
    // is started on it.
    std::ofstream(config) << kI3Config;
    return {program.path, "-c", config.string()};
  }
  if (program.name == "xfwm4") return {program.path, "--compositor=on", "--vblank=off"};
  if (program.name == "mutter") return {program.path, "--x11", "--sm-disable"};
  if (program.name == "openbox" || program.name == "metacity") return {program.path, "--sm-disable"};
  return {program.path};
}

}  // namespace

std::optional<WindowManager> WindowManager::start(const WindowManagerProgram& program, const TempHome& home,
                                                  std::string* error) {
  WindowManager wm;
  wm.name_ = program.name;
  // xfwm4 reads its settings through the session bus (it ends without one);
  // kwin and mutter look for their services on it.
  const fs::path socket = home.root() / "session-bus";
  // --nofork keeps the daemon in the process started here, so bus_ holds the bus itself.
  auto bus = Child::start({TESSARYN_E2E_DBUS_DAEMON, "--session", "--nofork", "--address=unix:path=" + socket.string()},
                          home.env(), home.root() / "session-bus.out", error);
  if (!bus) return std::nullopt;
  wm.bus_ = std::move(*bus);
  if (!wait_until([&] { return fs::exists(socket); }, 10s)) {
    if (error) *error = "the session bus did not start: " + read_file(home.root() / "session-bus.out");
    return std::nullopt;
  }
  auto env = home.env();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + socket.string();
  env["GSETTINGS_BACKEND"] = "memory";
  env["QT_QPA_PLATFORM"] = "xcb";
  const fs::path output = home.root() / (program.name + ".out");
  auto started = Child::start(command_line(program, home), env, output, error);
  if (!started) return std::nullopt;
  wm.wm_ = std::move(*started);
  Display display;
  // An early exit ends the wait at once instead of using up the 20 seconds; the second running()
  // check then reports it as a failure.
  if (!wait_until([&] { return display.window_manager_ready() || !wm.wm_.running(); }, 20s) || !wm.wm_.running()) {
    if (error) *error = program.name + " did not start managing the screen:\n" + read_file(output);
    return std::nullopt;
  }
  return wm;
}

}  // namespace tessaryn::e2e
