/*
 * Runs the real program and its demo site as child processes in a throwaway home folder and lets a
 * test watch them from outside. Start-up goes from a TempHome to a DemoSite to start_shell, since
 * the program needs the home's folders and the site's origin. After that, test and site talk only
 * through files in the home: actions are appended to the control file, and requests and reports
 * are read back from the log. Waiting is done by polling through wait_until, and a Child ends its
 * process when it is destroyed.
 */
#include "e2e/harness.h"

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/prctl.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tessaryn::e2e {
namespace fs = std::filesystem;

// The condition is tested before the deadline, so a timeout of zero still tests it once. With
// 120ms and quick checks, the tests come at about 0, 50, 100 and 150ms, and the last one decides.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// A file that is missing or cannot be opened reads as an empty string. The polling code relies on
// this, because a log may not exist yet and a process may vanish while /proc is being read.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Takes one pass over /proc to map each parent to its children, then walks down from `root`. The
// result starts with `root` itself, whether or not it still runs, and parents come before their
// children.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // The process name stands in parentheses and may itself hold spaces or a `)`, so the fields
    // are counted from the last one. From `12 (a) b) S 7` this leaves ` S 7`, giving parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> tree{root};
  // The vector grows while it is walked, which is why this uses an index: push_back may move the
  // elements and would invalidate an iterator.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

std::string process_name(pid_t pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Matches by prefix and leaves out `root` itself. The kernel cuts the name in comm to 15
// characters, so a longer `name` matches nothing: WebKitWebProcess is listed as WebKitWebProces.
std::vector<pid_t> processes_named_under(pid_t root, std::string_view name) {
  std::vector<pid_t> found;
  for (pid_t pid : process_tree(root)) {
    if (pid != root && process_name(pid).starts_with(name)) found.push_back(pid);
  }
  return found;
}

// --- Child ------------------------------------------------------------------

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(std::move(other.exit_code_)) {}

// The process held so far is stopped before the new one is taken over, which can block for as long
// as stop() does. Without the self-check, assigning a Child to itself would end its own process.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = std::move(other.exit_code_);
  }
  return *this;
}

Child::~Child() { stop(); }

// Success means only that the fork worked. If the exec then fails, the child exits with 127, which
// shows up later through wait_exit.
std::optional<Child> Child::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                  const fs::path& output, std::string* error) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Entries in `env` are laid over the inherited ones, so they win where a name occurs in both.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  // These arrays hold pointers into env_text and argv_copy, so both must be complete before the
  // pointers are taken and must live until the fork. All of it is built beforehand because a child
  // forked from a process with several threads may make only async-signal-safe calls, which rules
  // out allocating.
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  // fork and exec rather than posix_spawn: the child asks to be ended when
  // this process ends, however it ends, so that no server or program
  // outlives a test.
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    if (error) *error = "cannot open " + output.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  Child child;
  child.pid_ = ::fork();
  if (child.pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  if (child.pid_ < 0) {
    child.pid_ = -1;
    if (error) *error = "cannot start " + argv[0] + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return child;
}

// Takes charge of a process that was not started here, including stopping it on destruction. It
// must be a child of this process, by birth or through become_subreaper, because waitpid reports
// on no others.
Child Child::adopt(pid_t pid) {
  Child child;
  child.pid_ = pid;
  return child;
}

// Orphaned descendants are from now on handed to this process instead of init, which is what lets
// reap_all find them.
void Child::become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Collects each child that has ended and returns true once none outside `keep` is still running.
// Pids in `keep` are left alone, since reaping one here would take the exit status its Child is
// waiting for.
bool Child::reap_all(std::chrono::milliseconds timeout, const std::vector<pid_t>& keep) {
  return wait_until(
      [&] {
        bool others = false;
        // The kernel lists children per thread, so every thread of this process has to be asked.
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
          std::istringstream children(read_file(task.path() / "children"));
          for (pid_t pid; children >> pid;) {
            if (std::find(keep.begin(), keep.end(), pid) != keep.end()) continue;
            if (::waitpid(pid, nullptr, WNOHANG) == 0) others = true;
          }
        }
        return !others;
      },
      timeout);
}

// Returns nothing if the process is still running at the timeout. The code is kept once known,
// because a process can be reaped only once and later calls must give the same answer.
std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  wait_until(
      [&] {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
          // A death by signal is reported the way a shell does it: SIGTERM, 15, becomes 143.
          exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          // Once reaped, the number may be given to an unrelated process, so it is dropped here to
          // keep stop() from signalling that one.
          pid_ = -1;
        }
        return exit_code_.has_value();
      },
      timeout);
  return exit_code_;
}

bool Child::running() { return pid_ > 0 && !wait_exit(0ms); }

// Allows three seconds for an orderly end before killing. The second wait reaps the killed process
// so that no zombie is left. Does nothing when the process was already reaped or moved away.
void Child::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(3s)) {
    ::kill(pid_, SIGKILL);
    wait_exit(3s);
  }
}

// --- TempHome ---------------------------------------------------------------

TempHome::TempHome() {
  std::string pattern = (fs::temp_directory_path() / "tessaryn-e2e-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  root_ = pattern;
  for (const char* sub : {"data", "config", "cache", "runtime", "home"}) fs::create_directories(root_ / sub);
  // The runtime folder must be open to its owner alone, as the XDG rules demand, whatever the
  // umask left on it.
  fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
}

TempHome::~TempHome() {
  std::error_code ignored;
  // The overload with an error code is used because a destructor must not throw when something in
  // the folder cannot be removed.
  if (!keep_) fs::remove_all(root_, ignored);
}

// Points HOME and the XDG folders into the temporary root, so a program that follows them leaves
// the user's real settings and data alone.
std::map<std::string, std::string> TempHome::env() const {
  return {
      {"HOME", (root_ / "home").string()},
      {"XDG_DATA_HOME", data_home().string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      {"XDG_RUNTIME_DIR", runtime_dir().string()},
  };
}

// --- DemoSite ---------------------------------------------------------------

std::optional<DemoSite> DemoSite::start(const TempHome& home, const std::string& scenario, std::string* error,
                                        const std::string& script) {
  DemoSite site;
  site.log_ = home.root() / "site.log";
  site.control_ = home.root() / "site.control";
  fs::path port_file = home.root() / "site.port";
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the server tells the
  // chosen one through the port file.
  std::vector<std::string> argv = {TESSARYN_E2E_NODE,
                                   script.empty() ? std::string(TESSARYN_E2E_SITE_DIR) + "/server.js" : script,
                                   "--port", "0", "--port-file", port_file.string(), "--log", site.log_.string(),
                                   "--control", site.control_.string()};
  if (!scenario.empty()) argv.insert(argv.end(), {"--scenario", scenario});
  auto server = Child::start(argv, {}, home.root() / "site.out", error);
  if (!server) return std::nullopt;
  // Handed over before the wait, so that a start that times out still ends the server when `site`
  // is destroyed.
  site.server_ = std::move(*server);
  if (!wait_until([&] { return fs::exists(port_file); }, 10s)) {
    if (error) *error = "the demo site did not start: " + read_file(home.root() / "site.out");
    return std::nullopt;
  }
  site.port_ = std::stoi(read_file(port_file));
  return site;
}

// Reads the whole log anew on each call. A line that does not parse, such as one still being
// written, yields a discarded value instead of an exception and is skipped; the next poll sees it
// complete.
std::vector<nlohmann::json> DemoSite::entries() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(read_file(log_));
  for (std::string line; std::getline(lines, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object()) out.push_back(std::move(entry));
  }
  return out;
}

// Searches from the start of the log, so an entry written before the call counts too, and the
// earliest match is returned.
std::optional<nlohmann::json> DemoSite::wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                                 std::chrono::milliseconds timeout) const {
  std::optional<nlohmann::json> found;
  wait_until(
      [&] {
        for (auto& e : entries()) {
          if (match(e)) {
            found = std::move(e);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::optional<nlohmann::json> DemoSite::wait_for_report(const std::string& kind, const std::string& page,
                                                        std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const nlohmann::json& e) {
        if (!e.contains("report")) return false;
        const auto& r = e["report"];
        // The page is compared by prefix, so `/mdt/controls` also accepts `/mdt/controls?x=1`.
        return r.value("kind", "") == kind && r.value("page", "").starts_with(page);
      },
      timeout);
}

bool DemoSite::has_request(const std::string& path_and_query) const {
  for (const auto& e : entries()) {
    if (e.value("method", "") == "GET" && e.value("path", "") == path_and_query) return true;
  }
  return false;
}

std::string DemoSite::dump() const { return read_file(log_); }

// Returns the action's index, counted from 0 in the order sent; run() and call_of() find the
// matching reports by it. The temporary stream closes at the end of its statement, so the line is
// written out before the index is returned.
int DemoSite::send(const nlohmann::json& action) {
  std::ofstream(control_, std::ios::app) << action.dump() << '\n';
  return actions_++;
}

std::optional<nlohmann::json> DemoSite::report_with(const std::string& kind, const std::string& field, int value,
                                                    std::chrono::milliseconds timeout) const {
  auto entry = wait_for(
      [&](const nlohmann::json& e) {
        if (!e.contains("report")) return false;
        const auto& r = e["report"];
        // The field's presence is tested first because looking up a missing key in a constant JSON
        // object is undefined.
        return r.value("kind", "") == kind && r.contains(field) && r[field] == value;
      },
      timeout);
  if (!entry) return std::nullopt;
  return (*entry)["report"];
}

std::optional<nlohmann::json> DemoSite::run(const nlohmann::json& action, std::chrono::milliseconds timeout) {
  return report_with("action", "index", send(action), timeout);
}

std::optional<nlohmann::json> DemoSite::call_of(int index, std::chrono::milliseconds timeout) const {
  return report_with("call", "action", index, timeout);
}

// --- the program ------------------------------------------------------------

namespace {

// WebKit runs its web processes in a bubblewrap sandbox. Where the sandbox
// cannot be set up (a container without user namespaces), the only way to run
// the engine is without it; that is decided here, for the tests alone.
bool web_sandbox_works() {
  // Tried once per test process and remembered. A missing bwrap counts as not working, since the
  // shell then returns a nonzero status.
  static const bool works = std::system("bwrap --ro-bind / / true >/dev/null 2>&1") == 0;
  return works;
}

}  // namespace

std::optional<Child> start_shell(const TempHome& home, const DemoSite& site, const std::vector<std::string>& args,
                                 const std::string& output_name, std::string* error, const std::string& program,
                                 const std::map<std::string, std::string>& extra_env) {
  const std::string exe = program.empty() ? TESSARYN_E2E_BINARY : program;
  // Checked up front because a failed exec would otherwise appear only as a child that exits with
  // 127, with no message in `error`.
  if (::access(exe.c_str(), X_OK) != 0) {
    if (error) *error = "the program is not built: " + exe;
    return std::nullopt;
  }
  auto env = home.env();
  env["TESSARYN_RADIO_URL"] = site.origin();
  if (!web_sandbox_works()) env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  // Applied last, so a test can override the home's folders, the site's address and the sandbox
  // setting.
  for (const auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child::start(argv, env, home.root() / output_name, error);
}

}  // namespace tessaryn::e2e
