// The whole-program benchmarks: the real program against the demo site under
// the X server named by $DISPLAY, beside the floor (tessaryn_floor, a bare
// web view showing the same pages), measured in the same run. Each figure
// prints one line per program: its value, the floor's and the ratio.
//
//   P1  page -> command -> answer: 2000 awaited is_roblox_foreground calls,
//       ms per call
//   P2  push-to-talk: an XTEST key press or release -> the page's DOM event,
//       median ms: to the first event of the edge and to the last (the main
//       page has two per edge, the floor one)
//   P3  start -> the site's first request, median ms over the runs
//   P4  unique set size of the process tree (smaps_rollup Private_*), main
//       window on a still page, median MB over the runs at a fixed moment
//       after load
//   P4b the same with the 4 overlays and 6 HUD strips open; its floor is the
//       same program's P4
//   P5  CPU of the process tree on the still page, % of one core
//
// Options: --program PATH (repeatable; default $TESSARYN_BENCH_PROGRAM, else
// the build's own), --only P1,P2,... , --runs N (3), --settle S (5: seconds
// from load to the memory sample), --idle S (10: the CPU window),
// --presses N (20), --keep (keep the homes for inspection).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/harness.h"
#include "e2e/x11_input.h"

namespace tessaryn::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Child;
using e2e::DemoSite;
using e2e::process_name;
using e2e::process_tree;
using e2e::TempHome;
using nlohmann::json;

constexpr const char* kBenchPage = "/mdt/bench";
constexpr auto kLoadTimeout = 60s;

struct Options {
  std::vector<std::string> programs;
  std::set<std::string> only;
  int runs = 3;
  double settle_s = 5;
  double idle_s = 10;
  int presses = 20;
  bool keep = false;

  bool wants(const std::string& figure) const { return only.empty() || only.contains(figure); }
};

// What is measured: a program by its path, or the floor (empty path).
struct Subject {
  std::string program;
  bool floor() const { return program.empty(); }
  std::string name() const { return floor() ? "floor" : program; }
};

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sleep_s(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string list(const std::vector<double>& values, int precision) {
  std::string out;
  for (double v : values) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%.*f", out.empty() ? "" : " ", precision, v);
    out += text;
  }
  return out;
}

// --- the process tree -------------------------------------------------------

// One process's unique set size in MB: the pages only it maps.
double unique_set_mb_of(pid_t pid) {
  double kb = 0;
  std::istringstream rollup(e2e::read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
      kb += std::atof(line.substr(line.find(':') + 1).c_str());
  }
  return kb / 1024;
}

double unique_set_mb(pid_t root) {
  double mb = 0;
  for (pid_t pid : process_tree(root)) mb += unique_set_mb_of(pid);
  return mb;
}

// The tree's processes by name with their unique set sizes, for the notes.
std::string tree_summary(pid_t root) {
  std::string out;
  for (pid_t pid : process_tree(root)) {
    const std::string name = process_name(pid);
    char size[32];
    std::snprintf(size, sizeof size, " %.1f", unique_set_mb_of(pid));
    out += (out.empty() ? "" : ", ") + name + size;
  }
  return out;
}

// A process's CPU time: per thread in ns (the scheduler's statistics), and
// the whole process's in clock ticks (/proc/PID/stat, exited threads too).
struct CpuTime {
  std::map<std::string, double> thread_ns;
  double ticks = 0;
};

CpuTime cpu_time_of(pid_t pid) {
  CpuTime t;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator(dir + "/task", ignored)) {
    std::istringstream stat(e2e::read_file(task.path() / "schedstat"));
    double run = 0;
    if (stat >> run) t.thread_ns[task.path().filename()] = run;
  }
  const std::string stat = e2e::read_file(dir + "/stat");
  if (const auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // After the name: state is field 3, utime and stime fields 14 and 15.
    if (fields.size() > 12) t.ticks = std::atof(fields[11].c_str()) + std::atof(fields[12].c_str());
  }
  return t;
}

// The CPU a process used between two readings, in ns: exact while it kept
// the same threads, else to the clock tick (a thread that ended took its
// statistics with it).
double cpu_used_ns(const CpuTime& before, const CpuTime& after) {
  bool same = before.thread_ns.size() == after.thread_ns.size();
  double ns = 0;
  for (const auto& [tid, run] : after.thread_ns) {
    const auto was = before.thread_ns.find(tid);
    if (was == before.thread_ns.end()) same = false;
    else ns += run - was->second;
  }
  if (same) return ns;
  return (after.ticks - before.ticks) * 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time of each process of the tree.
std::map<pid_t, CpuTime> cpu_times(pid_t root) {
  std::map<pid_t, CpuTime> out;
  for (pid_t pid : process_tree(root)) out[pid] = cpu_time_of(pid);
  return out;
}

// The share of one core each process of the tree used between two readings,
// for the notes, and the whole tree's.
double cpu_percent(const std::map<pid_t, CpuTime>& before, const std::map<pid_t, CpuTime>& after, double wall_ms,
                   std::string* split) {
  double total = 0;
  for (const auto& [pid, time] : after) {
    const auto was = before.find(pid);
    const double used = cpu_used_ns(was == before.end() ? CpuTime{} : was->second, time);
    total += used;
    char part[64];
    std::snprintf(part, sizeof part, "%s%s %.2f", split->empty() ? "" : ", ", process_name(pid).c_str(),
                  used / 1e6 / wall_ms * 100);
    *split += part;
  }
  return total / 1e6 / wall_ms * 100;
}

// --- one start of a subject ---------------------------------------------------

bool web_sandbox_works() {
  static const bool works = std::system("bwrap --ro-bind / / true >/dev/null 2>&1") == 0;
  return works;
}

class Launch {
 public:
  // The demo site with `scenario` and the subject started against it; its
  // start time is taken just before the program starts.
  static std::unique_ptr<Launch> start(const Subject& subject, const std::string& scenario, const Options& options,
                                       const std::string& floor_args = {}) {
    auto launch = std::unique_ptr<Launch>(new Launch());
    if (options.keep) launch->home_.keep();
    std::string error;
    auto site = DemoSite::start(launch->home_, scenario, &error);
    if (!site) {
      launch->fail(error);
      return launch;
    }
    launch->site_ = std::move(*site);
    std::optional<Child> child;
    launch->started_ms_ = wall_ms();
    if (subject.floor()) {
      auto env = launch->home_.env();
      if (!web_sandbox_works()) env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
      std::vector<std::string> argv = {TESSARYN_BENCH_FLOOR,
                                       launch->site_->origin() + "/select-department?return=/mdt&shell=desktop",
                                       (launch->home_.data_home() / "floor").string()};
      if (!floor_args.empty()) argv.insert(argv.end(), {"--key", floor_args});
      child = Child::start(argv, env, launch->output_path(), &error);
    } else {
      child = e2e::start_shell(launch->home_, *launch->site_, {}, "program.out", &error, subject.program);
    }
    if (!child) {
      launch->fail(error);
      return launch;
    }
    launch->child_ = std::move(*child);
    return launch;
  }

  ~Launch() {
    if (child_) child_->stop();
    site_.reset();
    Child::reap_all(10s);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  DemoSite& site() { return *site_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  double started_ms() const { return started_ms_; }
  std::string output() const { return e2e::read_file(output_path()); }

  // The report of `kind` from the bench page, waiting up to `timeout`.
  std::optional<json> report(const std::string& kind, std::chrono::milliseconds timeout) {
    auto entry = site_->wait_for_report(kind, kBenchPage, timeout);
    if (!entry) {
      fail("no \"" + kind + "\" report from the bench page; output:\n" + output() + "\nsite log:\n" + site_->dump());
      return std::nullopt;
    }
    return (*entry)["report"];
  }

  // The time of the site's first request, in ms since the start.
  std::optional<double> first_request_ms() {
    for (const auto& e : site_->entries())
      if (e.value("method", "") == "GET") return e["time"].get<double>() - started_ms_;
    return std::nullopt;
  }

  void fail(const std::string& error) {
    if (error_.empty()) error_ = error;
  }

 private:
  Launch() = default;
  fs::path output_path() const { return home_.root() / "program.out"; }

  TempHome home_;
  std::optional<DemoSite> site_;
  std::optional<Child> child_;
  double started_ms_ = 0;
  std::string error_;
};

// --- the figures ----------------------------------------------------------------

struct Figure {
  std::string name;
  std::string unit;
  int precision = 2;
  // Per subject: its value, or none when it could not be measured.
  std::map<std::string, std::optional<double>> values;
};

void print(const Figure& figure, const std::vector<Subject>& programs, const std::string& floor_of = {}) {
  const auto value_of = [&](const std::string& key) {
    const auto it = figure.values.find(key);
    return it == figure.values.end() ? std::nullopt : it->second;
  };
  for (const Subject& program : programs) {
    const std::optional<double> value = value_of(program.name());
    const std::optional<double> floor = value_of(floor_of.empty() ? "floor" : floor_of + program.name());
    std::string line = figure.name + ": " + program.name();
    char part[128];
    if (value) std::snprintf(part, sizeof part, " %.*f %s", figure.precision, *value, figure.unit.c_str());
    else std::snprintf(part, sizeof part, " (not measured)");
    line += part;
    if (floor) {
      std::snprintf(part, sizeof part, " | %s %.*f %s", floor_of.empty() ? "floor" : "main window only",
                    figure.precision, *floor, figure.unit.c_str());
      line += part;
      if (value && *floor > 0) {
        std::snprintf(part, sizeof part, " | %.2f x", *value / *floor);
        line += part;
      }
    }
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

void note(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

// P3, P4, P5: `runs` starts on the still page.
struct StillFigures {
  std::optional<double> start_ms, uss_mb, cpu_percent;
};

StillFigures measure_still(const Subject& subject, const Options& options) {
  std::vector<double> starts, memory, cpu;
  for (int run = 0; run < options.runs; ++run) {
    auto launch = Launch::start(subject, "bench-still", options);
    if (launch->ok() && launch->report("loaded", kLoadTimeout)) {
      if (auto first = launch->first_request_ms()) starts.push_back(*first);
      sleep_s(options.settle_s);
      memory.push_back(unique_set_mb(launch->pid()));
      note(subject.name() + " processes (USS MB): " + tree_summary(launch->pid()));
      if (options.wants("P5")) {
        const auto before = cpu_times(launch->pid());
        const double from = wall_ms();
        sleep_s(options.idle_s);
        std::string split;
        cpu.push_back(cpu_percent(before, cpu_times(launch->pid()), wall_ms() - from, &split));
        note(subject.name() + " idle CPU % by process: " + split);
      }
    }
    if (!launch->ok()) note(subject.name() + ": " + launch->error());
  }
  note(subject.name() + " start ms: " + list(starts, 0) + "; USS MB: " + list(memory, 1) + "; idle CPU %: " +
       list(cpu, 2));
  StillFigures out;
  if (!starts.empty()) out.start_ms = median(starts);
  if (!memory.empty()) out.uss_mb = median(memory);
  if (!cpu.empty()) out.cpu_percent = median(cpu);
  return out;
}

std::optional<double> measure_round_trips(const Subject& subject, const Options& options) {
  auto launch = Launch::start(subject, "bench-round-trips", options);
  if (!launch->ok()) return note(subject.name() + ": " + launch->error()), std::nullopt;
  auto done = launch->report("round-trips", 300s);
  if (!done) return note(subject.name() + ": " + launch->error()), std::nullopt;
  return (*done)["ms"].get<double>() / (*done)["calls"].get<double>();
}

// A push-to-talk event of the page.
struct PttEvent {
  int n = 0;
  bool start = false;
  double at = 0;
};

std::vector<PttEvent> ptt_events(DemoSite& site) {
  std::vector<PttEvent> events;
  for (const auto& e : site.entries()) {
    if (!e.contains("report") || e["report"].value("kind", "") != "ptt-event") continue;
    const auto& r = e["report"];
    events.push_back({r.value("n", 0), r.value("name", "") == "mdt-radio-ptt-start", r.value("at", 0.0)});
  }
  return events;
}

// The latencies of one subject's edges: to the page's first event of each
// edge, and to its last.
struct PttLatencies {
  double first = 0, last = 0;
};

// The page stamps its events with its own clock, which the engine coarsens
// (to 1 ms on WebKitGTK) and truncates: each stamp is on average half a step
// early, which is added back. The mean over many edges is then true to well
// under the step. The median over the edges is the figure: a busy machine
// adds long outliers. An edge's events are those of its kind that came before
// the next edge is sent, the last of them by the page's clock.
std::optional<PttLatencies> measure_ptt(const Subject& subject, const Options& options) {
  e2e::FakeInput input;
  // Push-to-talk acts while another program is in front.
  e2e::OtherClient other("another program", 1350, 850, 200, 100);
  // The key the program binds by default ("`"), where a US layout has it.
  const unsigned int key = input.keycode("TLDE");
  if (!input.ok() || !other.ok() || key == 0) return note("P2: no X display with a TLDE key"), std::nullopt;
  auto launch = Launch::start(subject, "bench-ptt", options, std::to_string(key));
  auto ready = launch->ok() ? launch->report("ptt-ready", kLoadTimeout) : std::nullopt;
  if (!ready) return note(subject.name() + ": " + launch->error()), std::nullopt;
  if (!subject.floor() &&
      !e2e::wait_until([&] { return launch->output().find("unfocused PTT synced for") != std::string::npos; }, 10s))
    return note(subject.name() + ": push-to-talk was never bound; output:\n" + launch->output()), std::nullopt;
  const double step = (*ready).value("resolution", 0.0);
  other.focus();
  sleep_s(1);
  const auto events_since = [&](int known, bool down) {
    std::vector<double> stamps;
    for (const auto& e : ptt_events(launch->site()))
      if (e.n > known && e.start == down) stamps.push_back(e.at);
    return stamps;
  };
  std::vector<double> firsts, lasts;
  for (int i = 0; i < options.presses * 2; ++i) {
    const bool down = i % 2 == 0;
    int known = 0;
    for (const auto& e : ptt_events(launch->site())) known = std::max(known, e.n);
    const double sent = wall_ms();
    input.key(key, down);
    if (!e2e::wait_until([&] { return !events_since(known, down).empty(); }, 5s)) {
      note(subject.name() + ": push-to-talk event " + std::to_string(i + 1) + " never came; output:\n" +
           launch->output());
      return std::nullopt;
    }
    sleep_s(0.05);
    const std::vector<double> stamps = events_since(known, down);
    firsts.push_back(*std::ranges::min_element(stamps) + step / 2 - sent);
    lasts.push_back(*std::ranges::max_element(stamps) + step / 2 - sent);
  }
  note(subject.name() + " push-to-talk ms to the first event (page clock step " + std::to_string(step) +
       " ms): " + list(firsts, 2));
  note(subject.name() + " push-to-talk ms to the last event: " + list(lasts, 2));
  return PttLatencies{median(firsts), median(lasts)};
}

// P4b: the tree's unique set size with every overlay and HUD strip open.
std::optional<double> measure_overlays(const Subject& subject, const Options& options) {
  std::vector<double> memory;
  std::vector<double> processes;
  for (int run = 0; run < options.runs; ++run) {
    auto launch = Launch::start(subject, "bench-overlays", options);
    if (launch->ok()) {
      if (auto open = launch->report("overlays-open", kLoadTimeout); open && !(*open)["ok"].get<bool>())
        launch->fail("an overlay did not open; site log:\n" + launch->site().dump());
    }
    if (launch->ok()) {
      sleep_s(options.settle_s);
      memory.push_back(unique_set_mb(launch->pid()));
      processes.push_back(static_cast<double>(process_tree(launch->pid()).size()));
      note(subject.name() + " processes (USS MB): " + tree_summary(launch->pid()));
    }
    if (!launch->ok()) note(subject.name() + ": " + launch->error());
  }
  note(subject.name() + " with overlays USS MB: " + list(memory, 1) + "; processes: " + list(processes, 0));
  if (memory.empty()) return std::nullopt;
  return median(memory);
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--program" && has_value) options.programs.push_back(fs::absolute(argv[++i]).string());
    else if (arg == "--only" && has_value) {
      std::istringstream names(argv[++i]);
      for (std::string name; std::getline(names, name, ',');) options.only.insert(name);
    } else if (arg == "--runs" && has_value) options.runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--settle" && has_value) options.settle_s = std::atof(argv[++i]);
    else if (arg == "--idle" && has_value) options.idle_s = std::atof(argv[++i]);
    else if (arg == "--presses" && has_value) options.presses = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--keep") options.keep = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--program PATH]... [--only P1,P2,P3,P4,P4b,P5] [--runs N] [--settle S] [--idle S] "
                   "[--presses N] [--keep]\n",
                   argv[0]);
      return std::nullopt;
    }
  }
  if (options.programs.empty()) {
    const char* given = std::getenv("TESSARYN_BENCH_PROGRAM");
    options.programs.push_back(given && *given ? fs::absolute(given).string() : TESSARYN_E2E_BINARY);
  }
  return options;
}

int run(const Options& options) {
  Child::become_subreaper();
  std::vector<Subject> programs;
  for (const auto& path : options.programs) programs.push_back({path});
  std::vector<Subject> subjects = programs;
  subjects.push_back({});  // the floor

  std::printf("whole-program benchmarks on DISPLAY=%s, %d run(s); figure: program | floor | ratio\n",
              std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "", options.runs);
  if (options.wants("P1")) {
    Figure f{"P1 page -> command -> answer", "ms/call", 3, {}};
    for (const auto& s : subjects) f.values[s.name()] = measure_round_trips(s, options);
    print(f, programs);
  }
  if (options.wants("P2")) {
    Figure first{"P2 push-to-talk key -> page's first event", "ms", 2, {}};
    Figure last{"P2 push-to-talk key -> page's last event", "ms", 2, {}};
    for (const auto& s : subjects) {
      const auto measured = measure_ptt(s, options);
      first.values[s.name()] = measured ? std::optional(measured->first) : std::nullopt;
      last.values[s.name()] = measured ? std::optional(measured->last) : std::nullopt;
    }
    print(first, programs);
    print(last, programs);
  }
  const bool still = options.wants("P3") || options.wants("P4") || options.wants("P5") || options.wants("P4b");
  std::map<std::string, StillFigures> figures;
  if (still) {
    for (const auto& s : subjects) figures[s.name()] = measure_still(s, options);
    Figure p3{"P3 start -> first request", "ms", 0, {}}, p4{"P4 unique set size, main window", "MB", 1, {}},
        p5{"P5 idle CPU, still page", "% of a core", 2, {}};
    for (const auto& [name, f] : figures) {
      p3.values[name] = f.start_ms;
      p4.values[name] = f.uss_mb;
      p5.values[name] = f.cpu_percent;
    }
    if (options.wants("P3")) print(p3, programs);
    if (options.wants("P4")) print(p4, programs);
    if (options.wants("P5")) print(p5, programs);
  }
  if (options.wants("P4b")) {
    Figure f{"P4b unique set size, 4 overlays + 6 HUD strips", "MB", 1, {}};
    for (const auto& s : programs) {
      f.values[s.name()] = measure_overlays(s, options);
      f.values["main:" + s.name()] = figures[s.name()].uss_mb;
    }
    print(f, programs, "main:");
  }
  return 0;
}

}  // namespace
}  // namespace tessaryn::bench

int main(int argc, char** argv) {
  auto options = tessaryn::bench::parse(argc, argv);
  if (!options) return 2;
  return tessaryn::bench::run(*options);
}
