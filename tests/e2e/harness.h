// The end-to-end harness: a throw-away per-user home, the demo site on a free
// loopback port with its request log, and the real program started against it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaryn::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `done` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// A started child process; ended (TERM, then KILL) when dropped unless it has been reaped.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // Starts `argv` with the current environment plus `env`, output appended to `output`.
  static std::optional<Child> start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                    const std::filesystem::path& output, std::string* error);

  // A process this one may wait for: a child, or a descendant re-parented to
  // it (see become_subreaper).
  static Child adopt(pid_t pid);
  // Orphaned descendants (a program that starts its own successor) become
  // this process's children, so that tests can wait for them and end them.
  static void become_subreaper();
  // Waits until this process has no children left but `keep` (the web
  // engine's helper processes end shortly after their program), reaping
  // them; false on timeout.
  static bool reap_all(std::chrono::milliseconds timeout, const std::vector<pid_t>& keep = {});

  pid_t pid() const { return pid_; }
  // The exit code once it has ended (a signal counts as 128 + its number).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// A fresh home for one test: the XDG folders the program reads, under one temporary folder.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
  std::map<std::string, std::string> env() const;
  void keep() { keep_ = true; }

 private:
  std::filesystem::path root_;
  bool keep_ = false;
};

// The demo site of tests/fixtures/site, its request log read back as JSON lines.
class DemoSite {
 public:
  // `script`: another server script with the same options and log (a probe of
  // the tests' own); empty: the demo site.
  static std::optional<DemoSite> start(const TempHome& home, const std::string& scenario, std::string* error,
                                       const std::string& script = {});

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t server_pid() const { return server_.pid(); }
  std::vector<nlohmann::json> entries() const;
  // The first entry for which `match` holds, waiting up to `timeout`.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds timeout) const;
  // Waits for the report of `kind` from a page whose path+query starts with `page`.
  std::optional<nlohmann::json> wait_for_report(const std::string& kind, const std::string& page,
                                                std::chrono::milliseconds timeout) const;
  bool has_request(const std::string& path_and_query) const;
  std::string dump() const;  // the whole log, for failure messages

  // Queues an action for the control page (/mdt/controls, see its script):
  // {"set": {input id: value, ...}, "click": control id}. Answers its index.
  int send(const nlohmann::json& action);
  // Queues an action and waits until the control page reports it done: that
  // report, whose "ok" tells whether the control ran.
  std::optional<nlohmann::json> run(const nlohmann::json& action, std::chrono::milliseconds timeout);
  // The report of the command call made by action `index`, waiting up to `timeout`.
  std::optional<nlohmann::json> call_of(int index, std::chrono::milliseconds timeout) const;

 private:
  // The first report of `kind` whose `field` is `value`, waiting up to `timeout`.
  std::optional<nlohmann::json> report_with(const std::string& kind, const std::string& field, int value,
                                            std::chrono::milliseconds timeout) const;

  Child server_;
  std::filesystem::path log_;
  std::filesystem::path control_;
  int actions_ = 0;
  int port_ = 0;
};

// The program under test, started against `site` in `home`: the build's own,
// or the one at `program`, with `extra_env` on top of the home's folders.
std::optional<Child> start_shell(const TempHome& home, const DemoSite& site, const std::vector<std::string>& args,
                                 const std::string& output_name, std::string* error, const std::string& program = {},
                                 const std::map<std::string, std::string>& extra_env = {});

std::string read_file(const std::filesystem::path& path);

// `root` and every process descending from it, found through /proc.
std::vector<pid_t> process_tree(pid_t root);
// A process's name as the kernel keeps it (15 characters at most).
std::string process_name(pid_t pid);
// `root`'s descendants whose name starts with `name` (as the kernel keeps it:
// the engine's page processes are "WebKitWebProces", its network process
// "WebKitNetworkPr").
std::vector<pid_t> processes_named_under(pid_t root, std::string_view name);
// The web engine's page processes among `root`'s descendants.
inline std::vector<pid_t> web_processes_under(pid_t root) { return processes_named_under(root, "WebKitWebProces"); }

}  // namespace tessaryn::e2e
