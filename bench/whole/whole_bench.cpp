// The whole-program benchmarks: the real program against the demo site under
// the X server named by $DISPLAY, beside the floor (tessaryn_floor, a bare
// web view of our own doing the same work the plainest way), measured in the
// same run. Each figure prints one line per program: its value, the floor's
// and the ratio. The bench pages are served cross-origin isolated, so the
// page clock steps finely (its step is printed).
//
//   P1s page -> command -> answer: 2000 awaited is_roblox_foreground calls,
//       mean and p99 ms per call; the floor is the smallest isolated-world
//       bridge (floor --bridge-world), the page-world floor printed beside
//   P2  push-to-talk: an XTEST key press or release -> the page's DOM event,
//       median ms: to the first event of the edge and to the last (the main
//       page has two per edge, the floor one)
//   P2L the same under load, p50/p99/max ms of the first event, with the
//       engine's compositing on and off (WEBKIT_DISABLE_COMPOSITING_MODE=1):
//       "discord" while a local Discord accepts and never answers and the
//       page sets an activity every 500 ms (the floor's page posts to its
//       handler instead); "overlay loop" while the page hides and opens every
//       overlay and strip in a loop (the floor does the same to its ten
//       views: it closes and builds again the two the program closes, and
//       hides and shows the rest)
//   P3  start -> the site's first request, median ms over the runs
//   P4  memory of the process tree (pages mapped once in the tree, see
//       tree_memory_mb), main window on a still page, median MB over the runs
//       at a fixed moment after load
//   P4b the same with the 4 overlays and 6 HUD strips open; against the same
//       program's P4
//   P4v the same, against the floor with ten related views of its first at
//       the overlays' sizes, loading the same pages; a second line against
//       the same floor whose views each have their own isolated-world bridge
//       (floor --bridge-world), as each window of the program has
//   P5p CPU of the process tree on the still page, % of one core; the floor
//       evaluates a short expression in the page once a second (floor --poll)
//   P7  the slowest answer of the ten open commands (the floor: its "open"
//       message, which opens its next view), median over the runs; a second
//       line against the floor whose views have their own bridge, as in P4v
//   churn  overlays opened and closed for a while, every program and the
//       floor side by side: per cycle the program's page opens the 6 HUD
//       strips, the mini MDT, the MDT device, the radio and the phone,
//       changes the scales, sets a Discord activity (no Discord runs), then
//       hides or closes them all (it closes the MDT device and the mini MDT);
//       beside them the floor with the overlays' ten views destroys and
//       builds again two related views and hides and shows eight, and a
//       second floor does so with one view (the device overlay's page) and
//       six kept ones (the strips'). Per process (the UI process, the web
//       process), memory in distinct page frames as for P4: at the end of
//       the warm-up, at the end, and its slope in between (least squares over
//       the samples) per hour of churn, per 1000 cycles and per 1000 windows
//       (views) closed
//
// Options: --program PATH (repeatable; default $TESSARYN_BENCH_PROGRAM, else
// the build's own), --only P1s,P2,P2L,P3,P4,P4b,P4v,P5p,P7,churn , --runs N
// (3), --settle S (5: seconds from load to the memory sample), --idle S (20:
// the CPU window), --presses N (20), --load-presses N (50: presses in each P2L
// row), --warmup S (120) and --churn S (300: the churn's warm-up and the time
// measured after it), --churn-sample S (15: between memory samples), --keep
// (keep the homes for inspection).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "e2e/harness.h"
#include "e2e/x11_input.h"
#include "platform/linux/web_painting.h"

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
  double idle_s = 20;
  int presses = 20;
  int load_presses = 50;
  double warmup_s = 120;
  double churn_s = 300;
  double churn_sample_s = 15;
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

// The value at or below which a share `p` of the values lie (nearest rank).
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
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

// The memory of a set of processes (a process tree, or one process of it):
// the physical pages they map, each counted once however many of them map
// it, in MB. A process's unique set size counts a page only while no other
// process maps it, so the tree's would move when another program on the
// machine maps the same libraries, and a page the UI and web processes share
// (the engine's shared memory) would count for neither; its proportional set
// size moves the same way. Counting distinct page frames does neither: each
// process's /proc/PID/pagemap gives, per virtual page, the frame that backs it
// (bits 0-54, shown to a reader with CAP_SYS_ADMIN only) when present (bit
// 63), or its place in swap (bit 62), which is counted once too. Only the
// mappings that smaps shows with resident or swapped pages are read.
// `file_mb`, when given, receives the share of it that files back (the
// libraries' code and data read from disk, which other programs may map too).
std::optional<double> memory_mb_of(const std::vector<pid_t>& processes, std::string* why, double* file_mb = nullptr) {
  constexpr std::uint64_t kPresent = 1ULL << 63, kSwapped = 1ULL << 62, kFrame = (1ULL << 55) - 1;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::unordered_set<std::uint64_t> pages, file_pages;
  std::vector<std::uint64_t> entries(4096);
  for (pid_t pid : processes) {
    const std::string dir = "/proc/" + std::to_string(pid);
    // The mappings with pages in memory or swap, from smaps.
    struct Range {
      std::uint64_t from = 0, to = 0;
      bool file = false;
    };
    std::vector<Range> ranges;
    std::istringstream smaps(e2e::read_file(dir + "/smaps"));
    Range mapping;
    for (std::string line; std::getline(smaps, line);) {
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
        // "FROM-TO PERMS OFFSET DEV INODE [PATH]": a file's when its inode is not 0.
        std::istringstream fields(line);
        std::string span, perms, offset, dev, inode;
        fields >> span >> perms >> offset >> dev >> inode;
        mapping = {std::stoull(span.substr(0, span.find('-')), nullptr, 16),
                   std::stoull(span.substr(span.find('-') + 1), nullptr, 16), inode != "0"};
      } else if ((line.starts_with("Rss:") || line.starts_with("Swap:")) &&
                 std::atof(line.substr(line.find(':') + 1).c_str()) > 0) {
        if (ranges.empty() || ranges.back().from != mapping.from) ranges.push_back(mapping);
      }
    }
    const int fd = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    for (const auto& [start, end, file] : ranges) {
      for (std::uint64_t at = start / page; at < end / page;) {
        const std::size_t count = std::min<std::uint64_t>(entries.size(), end / page - at);
        const ssize_t got = ::pread(fd, entries.data(), count * 8, static_cast<off_t>(at * 8));
        if (got <= 0) break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / 8; ++i) {
          const std::uint64_t e = entries[i];
          if (e & kPresent) {
            if ((e & kFrame) == 0) {
              ::close(fd);
              *why = "the page frames in /proc/PID/pagemap are hidden (this needs CAP_SYS_ADMIN)";
              return std::nullopt;
            }
            pages.insert(e & kFrame);
            if (file) file_pages.insert(e & kFrame);
          } else if (e & kSwapped) {
            pages.insert(kSwapped | (e & kFrame));
          }
        }
        at += static_cast<std::uint64_t>(got) / 8;
      }
    }
    ::close(fd);
  }
  const auto mb = [page](std::size_t count) { return static_cast<double>(count) * static_cast<double>(page) / (1 << 20); };
  if (file_mb) *file_mb = mb(file_pages.size());
  return mb(pages.size());
}

std::optional<double> tree_memory_mb(pid_t root, std::string* why, double* file_mb = nullptr) {
  return memory_mb_of(process_tree(root), why, file_mb);
}

// The tree's memory, with a note of its file-backed share; none (and a note
// why) when it cannot be read.
std::optional<double> tree_memory_noted(const std::string& who, pid_t root) {
  std::string why;
  double file_mb = 0;
  const auto mb = tree_memory_mb(root, &why, &file_mb);
  if (!mb) {
    std::fprintf(stderr, "%s memory: %s\n", who.c_str(), why.c_str());
    return std::nullopt;
  }
  std::fprintf(stderr, "%s memory: %.1f MB, of which file-backed %.1f MB\n", who.c_str(), *mb, file_mb);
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

// The CPU the process tree uses over `seconds`, in % of one core, from the
// scheduler's statistics of each thread (ns), read every 50 ms: a thread or
// process that starts meanwhile counts from its start, one that ends loses at
// most its last 50 ms (it takes its statistics with it). `split` receives each
// process's share, for the notes.
double tree_cpu_percent_over(pid_t root, double seconds, std::string* split) {
  std::map<std::pair<pid_t, std::string>, double> last;  // each thread's run time at the last reading
  std::map<pid_t, double> used;                          // ns per process since the first reading
  const auto read = [&](bool first) {
    for (pid_t pid : process_tree(root)) {
      double& process = used[pid];
      std::error_code ignored;
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::istringstream stat(e2e::read_file(task.path() / "schedstat"));
        double run = 0;
        if (!(stat >> run)) continue;  // ended meanwhile
        const auto [at, fresh] = last.try_emplace({pid, task.path().filename().string()}, first ? run : 0.0);
        process += run - at->second;
        at->second = run;
      }
    }
  };
  const double from = wall_ms();
  read(true);
  while (wall_ms() - from < seconds * 1000) {
    std::this_thread::sleep_for(50ms);
    read(false);
  }
  const double wall = wall_ms() - from;
  double total = 0;
  for (const auto& [pid, ns] : used) {
    total += ns;
    char part[64];
    std::snprintf(part, sizeof part, "%s%s %.3f", split->empty() ? "" : ", ", process_name(pid).c_str(),
                  ns / 1e6 / wall * 100);
    *split += part;
  }
  return total / 1e6 / wall * 100;
}

// --- one start of a subject ---------------------------------------------------

bool web_sandbox_works() {
  static const bool works = std::system("bwrap --ro-bind / / true >/dev/null 2>&1") == 0;
  return works;
}

// A local Discord that accepts every connection and reads what it is sent,
// but never answers, at discord-ipc-0 in `folder`.
class SilentDiscord {
 public:
  explicit SilentDiscord(const fs::path& folder) {
    const std::string path = (folder / "discord-ipc-0").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      error_ = "cannot listen on " + path;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentDiscord() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : peers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  const std::string& error() const { return error_; }

 private:
  void serve() {
    char buffer[4096];
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int fd : peers_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        if (const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); peer >= 0) peers_.push_back(peer);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        if (::read(fds[i].fd, buffer, sizeof buffer) <= 0) {
          ::close(fds[i].fd);
          std::erase(peers_, fds[i].fd);
        }
      }
    }
  }

  int listener_ = -1;
  std::vector<int> peers_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::string error_;
};

// The floor's views: the pages and sizes (scale 1) of the 4 overlays and 6
// HUD strips that the bench page opens in the program, as --view options;
// with `one_closed`, the device overlay's (the view bench-churn-one closes
// each cycle) and the six strips' only.
std::vector<std::string> floor_views(const std::string& origin, bool one_closed = false) {
  struct View {
    const char* path;
    const char* size;
    bool one_closed;
  };
  static constexpr View kViews[] = {
      {"/mdt/device-overlay", "820x550", true}, {"/mdt/mini-overlay", "380x540", false},
      {"/mdt/radio-overlay", "320x860", false}, {"/mdt/phone-overlay", "320x653", false},
      {"/mdt/gps-hud", "220x220", true},        {"/mdt/signal-hud", "480x96", true},
      {"/mdt/bodycam-hud", "300x128", true},    {"/mdt/location-hud", "268x172", true},
      {"/mdt/dispatch-hud", "300x216", true},   {"/mdt/radio-presence-hud", "280x280", true},
  };
  std::vector<std::string> args;
  for (const View& v : kViews)
    if (!one_closed || v.one_closed) args.insert(args.end(), {"--view", origin + v.path + "?shell=desktop", v.size});
  return args;
}

// How a subject is started, beyond its scenario.
struct StartWith {
  static StartWith floor_with(std::vector<std::string> args) {
    StartWith with;
    with.floor_args = std::move(args);
    return with;
  }

  std::vector<std::string> floor_args;        // the floor's options
  std::map<std::string, std::string> env;     // for the program and the floor alike
  bool silent_discord = false;                // a local Discord that never answers
  bool floor_views = false;                   // the floor with the overlays' views (floor_views)
  bool one_closed_views = false;              // the floor with bench-churn-one's views (floor_views)
};

class Launch {
 public:
  // The demo site with `scenario` and the subject started against it; its
  // start time is taken just before the program starts.
  static std::unique_ptr<Launch> start(const Subject& subject, const std::string& scenario, const Options& options,
                                       const StartWith& with = {}) {
    auto launch = std::unique_ptr<Launch>(new Launch());
    if (options.keep) launch->home_.keep();
    std::string error;
    auto site = DemoSite::start(launch->home_, scenario, &error);
    if (!site) {
      launch->fail(error);
      return launch;
    }
    launch->site_ = std::move(*site);
    if (with.silent_discord) {
      launch->discord_ = std::make_unique<SilentDiscord>(launch->home_.runtime_dir());
      if (!launch->discord_->error().empty()) {
        launch->fail(launch->discord_->error());
        return launch;
      }
    }
    std::optional<Child> child;
    launch->started_ms_ = wall_ms();
    if (subject.floor()) {
      auto env = launch->home_.env();
      if (!web_sandbox_works()) env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
      for (const auto& [k, v] : with.env) env[k] = v;
      std::vector<std::string> argv = {TESSARYN_BENCH_FLOOR,
                                       launch->site_->origin() + "/select-department?return=/mdt&shell=desktop",
                                       (launch->home_.data_home() / "floor").string()};
      argv.insert(argv.end(), with.floor_args.begin(), with.floor_args.end());
      if (with.floor_views || with.one_closed_views) {
        const auto views = floor_views(launch->site_->origin(), with.one_closed_views);
        argv.insert(argv.end(), views.begin(), views.end());
      }
      child = Child::start(argv, env, launch->output_path(), &error);
    } else {
      child = e2e::start_shell(launch->home_, *launch->site_, {}, "program.out", &error, subject.program, with.env);
    }
    if (!child) {
      launch->fail(error);
      return launch;
    }
    launch->child_ = std::move(*child);
    return launch;
  }

  ~Launch() {
    end();
    Child::reap_all(10s);
  }

  // Ends the subject and its site; launches side by side are all ended
  // before any is dropped, so that none waits for the others' processes.
  void end() {
    if (child_) child_->stop();
    discord_.reset();
    site_.reset();
  }

  bool ok() const { return error_.empty(); }
  bool running() { return child_ && child_->running(); }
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
  std::unique_ptr<SilentDiscord> discord_;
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

// One line per program: its value, the floor's (the subject named
// `floor_of` + the program's name, else "floor") and the ratio; `aside`, a
// value printed after them for reference.
void print(const Figure& figure, const std::vector<Subject>& programs, const std::string& floor_of = {},
           const std::string& floor_label = "floor", const std::string& aside = {},
           const std::string& aside_label = {}) {
  const auto value_of = [&](const std::string& key) {
    const auto it = figure.values.find(key);
    return it == figure.values.end() ? std::nullopt : it->second;
  };
  for (const Subject& program : programs) {
    const std::optional<double> value = value_of(program.name());
    const std::optional<double> floor = value_of(floor_of.empty() ? "floor" : floor_of + program.name());
    std::string line = figure.name + ": " + program.name();
    char part[160];
    if (value) std::snprintf(part, sizeof part, " %.*f %s", figure.precision, *value, figure.unit.c_str());
    else std::snprintf(part, sizeof part, " (not measured)");
    line += part;
    if (floor) {
      std::snprintf(part, sizeof part, " | %s %.*f %s", floor_label.c_str(), figure.precision, *floor,
                    figure.unit.c_str());
      line += part;
      if (value && *floor > 0) {
        std::snprintf(part, sizeof part, " | %.2f x", *value / *floor);
        line += part;
      }
    }
    if (const auto extra = value_of(aside); !aside.empty() && extra) {
      std::snprintf(part, sizeof part, " | %s %.*f %s", aside_label.c_str(), figure.precision, *extra,
                    figure.unit.c_str());
      line += part;
    }
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

void note(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

// P3, P4, P5p: `runs` starts on the still page.
struct StillFigures {
  std::optional<double> start_ms, memory_mb, cpu_percent;
};

StillFigures measure_still(const Subject& subject, const Options& options) {
  std::vector<double> starts, memory, cpu;
  for (int run = 0; run < options.runs; ++run) {
    auto launch = Launch::start(subject, "bench-still", options, StartWith::floor_with({"--poll"}));
    if (launch->ok() && launch->report("loaded", kLoadTimeout)) {
      if (auto first = launch->first_request_ms()) starts.push_back(*first);
      sleep_s(options.settle_s);
      if (auto mb = tree_memory_noted(subject.name(), launch->pid())) memory.push_back(*mb);
      note(subject.name() + " processes (USS MB): " + tree_summary(launch->pid()));
      if (options.wants("P5p")) {
        std::string split;
        cpu.push_back(tree_cpu_percent_over(launch->pid(), options.idle_s, &split));
        note(subject.name() + " idle CPU % by process: " + split);
      }
    }
    if (!launch->ok()) note(subject.name() + ": " + launch->error());
  }
  note(subject.name() + " start ms: " + list(starts, 0) + "; memory MB: " + list(memory, 1) + "; idle CPU %: " +
       list(cpu, 3));
  StillFigures out;
  if (!starts.empty()) out.start_ms = median(starts);
  if (!memory.empty()) out.memory_mb = median(memory);
  if (!cpu.empty()) out.cpu_percent = median(cpu);
  return out;
}

struct RoundTrips {
  double mean = 0, p99 = 0;
};

std::optional<RoundTrips> measure_round_trips(const Subject& subject, const Options& options,
                                              const StartWith& with = {}) {
  auto launch = Launch::start(subject, "bench-round-trips", options, with);
  if (!launch->ok()) return note(subject.name() + ": " + launch->error()), std::nullopt;
  auto done = launch->report("round-trips", 300s);
  if (!done) return note(subject.name() + ": " + launch->error()), std::nullopt;
  note(subject.name() + (with.floor_args.empty() ? "" : " (isolated world)") + " round trips: " + done->dump());
  return RoundTrips{(*done)["mean"].get<double>(), (*done)["p99"].get<double>()};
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
  std::ranges::sort(events, {}, &PttEvent::n);
  return events;
}

// The page's events of each press and release, in the order the edges were
// sent. Each edge reaches the page in order, so the kth run of start events
// is the kth press's (the main page has two events per edge, the floor one).
// Stop events come from releases, but also from the program when its main
// window loses the focus: a release's are those between its press's run and
// the next, from the time it was sent on (less `slack`: the page's clock is
// cut to its step, and it and ours may differ by a millisecond).
struct EdgeStamps {
  std::vector<std::vector<double>> presses, releases;
};

// `first`: the number of press runs before the first edge measured; the
// releases are those of the edges measured.
EdgeStamps edge_stamps(const std::vector<PttEvent>& events, const std::vector<double>& release_sent,
                       std::size_t first, double slack) {
  EdgeStamps out;
  std::vector<std::vector<double>> stops_after;  // per press run, the stop events up to the next
  bool in_press = false;
  for (const auto& e : events) {
    if (e.start) {
      if (!in_press) out.presses.emplace_back(), stops_after.emplace_back();
      out.presses.back().push_back(e.at);
    } else if (!stops_after.empty()) {
      stops_after.back().push_back(e.at);
    }
    in_press = e.start;
  }
  for (std::size_t i = 0; first + i < stops_after.size() && i < release_sent.size(); ++i) {
    out.releases.emplace_back();  // empty while it has not arrived
    for (double at : stops_after[first + i])
      if (at >= release_sent[i] - slack) out.releases.back().push_back(at);
  }
  return out;
}

// The latencies of one subject's edges, in ms: to the page's first event of
// each edge, and to its last; an edge that never reached the page has none.
struct PttLatencies {
  std::vector<double> first, last;
  int edges = 0;
};

// The page stamps its events with its own clock, which the engine coarsens
// (to its step, printed; fine when the page is cross-origin isolated) and
// truncates: each stamp is on average half a step early, which is added back.
// Each edge is sent once the one before has reached the page, or once
// `pace_limit` has passed without it: under load presses may pile up, and
// the wait for them is the figure. The presses end at the last one sent
// plus `drain` at the most. With `refocus`, the other program takes the
// focus back before each edge, as a game in front of the overlays does.
std::optional<PttLatencies> measure_ptt(const Subject& subject, const Options& options, const std::string& scenario,
                                        int presses, StartWith with, std::chrono::milliseconds pace_limit,
                                        std::chrono::milliseconds drain, bool refocus = false) {
  e2e::FakeInput input;
  // Push-to-talk acts while another program is in front.
  e2e::OtherClient other("another program", 1350, 850, 200, 100);
  // The key the program binds by default ("`"), where a US layout has it.
  const unsigned int key = input.keycode("TLDE");
  if (!input.ok() || !other.ok() || key == 0)
    return note(std::string("P2: ") + (!input.ok() ? "no XTEST input" : !other.ok() ? "no other client" : "no TLDE key") +
                " on the X display"),
           std::nullopt;
  with.floor_args.insert(with.floor_args.begin(), {"--key", std::to_string(key)});
  auto launch = Launch::start(subject, scenario, options, with);
  auto ready = launch->ok() ? launch->report("ptt-ready", kLoadTimeout) : std::nullopt;
  if (!ready) return note(subject.name() + ": " + launch->error()), std::nullopt;
  if (!subject.floor() &&
      !e2e::wait_until([&] { return launch->output().find("unfocused PTT synced for") != std::string::npos; }, 20s))
    return note(subject.name() + ": push-to-talk was never bound; output:\n" + launch->output()), std::nullopt;
  const double step = (*ready).value("resolution", 0.0);
  other.focus();
  sleep_s(1);
  std::vector<double> press_sent, release_sent;
  const double slack = step + 2;
  const std::size_t before = edge_stamps(ptt_events(launch->site()), {}, 0, slack).presses.size();
  const auto stamps = [&] { return edge_stamps(ptt_events(launch->site()), release_sent, before, slack); };
  const auto arrived = [&] {
    const auto now = stamps();
    return now.presses.size() >= before + press_sent.size() && now.releases.size() >= release_sent.size() &&
           std::ranges::none_of(now.releases, [](const auto& r) { return r.empty(); });
  };
  for (int i = 0; i < presses * 2; ++i) {
    const bool down = i % 2 == 0;
    if (refocus) other.focus();
    // A release before its press reached the page would count as a stop of that press's run.
    (down ? press_sent : release_sent).push_back(wall_ms());
    input.key(key, down);
    e2e::wait_until(arrived, pace_limit);
    sleep_s(0.05);
  }
  e2e::wait_until(arrived, drain);
  const auto got = stamps();
  PttLatencies out;
  out.edges = presses * 2;
  const auto add = [&](const std::vector<std::vector<double>>& runs, std::size_t from, const std::vector<double>& sent) {
    for (std::size_t i = 0; i < sent.size() && from + i < runs.size(); ++i) {
      if (runs[from + i].empty()) continue;
      out.first.push_back(*std::ranges::min_element(runs[from + i]) + step / 2 - sent[i]);
      out.last.push_back(*std::ranges::max_element(runs[from + i]) + step / 2 - sent[i]);
    }
  };
  add(got.presses, before, press_sent);
  add(got.releases, 0, release_sent);
  note(subject.name() + " " + scenario + " push-to-talk ms to the first event (page clock step " +
       std::to_string(step) + " ms, " + std::to_string(out.first.size()) + " of " + std::to_string(out.edges) +
       " edges arrived; presses, then releases): " + list(out.first, 2));
  if (out.first.empty()) return std::nullopt;
  return out;
}

// P4b, P4v and P7: the tree's memory with every overlay and HUD strip open
// (the floor: its ten views), and the slowest open call's answer.
struct OverlayFigures {
  std::optional<double> memory_mb, slowest_open_ms;
};

OverlayFigures measure_overlays(const Subject& subject, const Options& options,
                                std::vector<std::string> floor_args = {}) {
  std::vector<double> memory, processes, slowest;
  const std::string name = subject.name() + (floor_args.empty() ? "" : " (views with their own bridge)");
  for (int run = 0; run < options.runs; ++run) {
    StartWith with = StartWith::floor_with(floor_args);
    with.floor_views = true;
    auto launch = Launch::start(subject, "bench-overlays", options, with);
    if (launch->ok()) {
      if (auto open = launch->report("overlays-open", kLoadTimeout)) {
        if (!(*open)["ok"].get<bool>()) launch->fail("an overlay did not open; site log:\n" + launch->site().dump());
        else if (!(*open)["ms"].empty()) slowest.push_back(std::ranges::max((*open)["ms"].get<std::vector<double>>()));
        note(name + " open calls ms: " + (*open)["ms"].dump());
      }
    }
    if (launch->ok()) {
      sleep_s(options.settle_s);
      if (auto mb = tree_memory_noted(name, launch->pid())) memory.push_back(*mb);
      processes.push_back(static_cast<double>(process_tree(launch->pid()).size()));
      note(name + " processes (USS MB): " + tree_summary(launch->pid()));
    }
    if (!launch->ok()) note(name + ": " + launch->error());
  }
  note(name + " with overlays memory MB: " + list(memory, 1) + "; processes: " + list(processes, 0) +
       "; slowest open ms: " + list(slowest, 1));
  OverlayFigures out;
  if (!memory.empty()) out.memory_mb = median(memory);
  if (!slowest.empty()) out.slowest_open_ms = median(slowest);
  return out;
}

// --- churn: memory while overlays are opened and closed for a while ----------

// The memory of a subject's UI process (the one started) and of its web
// processes (together), each counted in distinct page frames as the tree's.
struct ChurnSample {
  double at_s = 0;  // since the churn began
  int cycles = 0;   // done by then
  std::optional<double> ui_mb, web_mb;
};

struct ChurnRun {
  Subject subject;
  std::unique_ptr<Launch> launch;
  std::vector<ChurnSample> samples;
  std::optional<json> last;  // the page's last "churn" report
};

std::optional<double> churn_memory(const std::vector<pid_t>& processes) {
  if (processes.empty()) return std::nullopt;
  std::string why;
  const auto mb = memory_mb_of(processes, &why);
  if (!mb) note("churn memory: " + why);
  return mb;
}

ChurnSample churn_sample(ChurnRun& run, double at_s) {
  for (const auto& e : run.launch->site().entries())
    if (e.contains("report") && e["report"].value("kind", "") == "churn") run.last = e["report"];
  ChurnSample s;
  s.at_s = at_s;
  s.cycles = run.last ? run.last->value("cycles", 0) : 0;
  s.ui_mb = churn_memory({run.launch->pid()});
  s.web_mb = churn_memory(e2e::web_processes_under(run.launch->pid()));
  return s;
}

// The least-squares slope of a process's memory over the samples from
// `from_s` on, in MB per hour; none with fewer than two samples.
std::optional<double> slope_mb_per_hour(const std::vector<ChurnSample>& samples, double from_s,
                                        std::optional<double> ChurnSample::*mb) {
  std::vector<std::pair<double, double>> points;
  for (const auto& s : samples)
    if (s.at_s >= from_s && s.*mb) points.emplace_back(s.at_s / 3600, *(s.*mb));
  if (points.size() < 2) return std::nullopt;
  double mean_t = 0, mean_mb = 0;
  for (const auto& [t, v] : points) {
    mean_t += t;
    mean_mb += v;
  }
  mean_t /= static_cast<double>(points.size());
  mean_mb /= static_cast<double>(points.size());
  double covariance = 0, variance = 0;
  for (const auto& [t, v] : points) {
    covariance += (t - mean_t) * (v - mean_mb);
    variance += (t - mean_t) * (t - mean_t);
  }
  if (variance <= 0) return std::nullopt;
  return covariance / variance;
}

// Every program and two floors side by side, each in its own X client, site
// and home, cycling from their start (bench-churn): the floor that closes and
// builds again two views and hides and shows eight, as the program does with
// its overlays and strips, and the one that does so with one view and six
// (bench-churn-one). Memory is sampled every `churn_sample_s`; the figures
// are each process's memory at the end of the warm-up and at the end, and its
// slope in between.
void measure_churn(const std::vector<Subject>& programs, const Options& options) {
  constexpr const char* kOneClosed = "floor, one closed";
  std::vector<ChurnRun> runs;
  for (const auto& s : programs) runs.push_back({s, Launch::start(s, "bench-churn", options), {}, {}});
  {
    StartWith with;
    with.floor_views = true;
    runs.push_back({Subject{}, Launch::start({}, "bench-churn", options, with), {}, {}});
    with.floor_views = false;
    with.one_closed_views = true;
    runs.push_back({Subject{}, Launch::start({}, "bench-churn-one", options, with), {}, {}});
  }
  const auto name_of = [&](const ChurnRun& r) { return &r == &runs.back() ? kOneClosed : r.subject.name(); };
  for (auto& r : runs) {
    if (r.launch->ok()) r.launch->report("churn-ready", kLoadTimeout);
    if (!r.launch->ok()) note(name_of(r) + " churn: " + r.launch->error());
  }
  const double from = wall_ms();
  const double end_s = options.warmup_s + options.churn_s;
  for (double next = 0;; next += options.churn_sample_s) {
    const double wait = next - (wall_ms() - from) / 1000;
    if (wait > 0) sleep_s(wait);
    const double at = (wall_ms() - from) / 1000;
    for (auto& r : runs) {
      if (!r.launch->ok()) continue;
      if (!r.launch->running()) {
        r.launch->fail("ended during the churn; output:\n" + r.launch->output());
        note(name_of(r) + " churn: " + r.launch->error());
        continue;
      }
      r.samples.push_back(churn_sample(r, at));
      const auto& s = r.samples.back();
      char line[200];
      std::snprintf(line, sizeof line, " churn at %.0f s: %d cycles, UI process %.1f MB, web process %.1f MB", at,
                    s.cycles, s.ui_mb.value_or(0), s.web_mb.value_or(0));
      note(name_of(r) + line);
    }
    if (at >= end_s) break;
  }
  for (auto& r : runs) {
    if (r.last) note(name_of(r) + " churn, last report: " + r.last->dump());
    r.launch->end();
  }

  const auto at_warm = [&](const ChurnRun& r) -> const ChurnSample* {
    for (const auto& s : r.samples)
      if (s.at_s >= options.warmup_s) return &s;
    return nullptr;
  };
  const auto show = [&](const Figure& f) {
    print(f, programs, {}, "floor (2 closed, 8 hidden)", kOneClosed, "floor (1 closed, 6 hidden)");
  };
  Figure rate{"churn cycles per minute after the warm-up", "", 1, {}};
  for (const auto& r : runs) {
    const ChurnSample* warm = at_warm(r);
    if (!warm || r.samples.back().at_s <= warm->at_s) continue;
    const double minutes = (r.samples.back().at_s - warm->at_s) / 60;
    rate.values[name_of(r)] = (r.samples.back().cycles - warm->cycles) / minutes;
  }
  show(rate);
  using Member = std::optional<double> ChurnSample::*;
  const std::pair<const char*, Member> processes[] = {{"UI process", &ChurnSample::ui_mb},
                                                      {"web process", &ChurnSample::web_mb}};
  for (const auto& [process, mb] : processes) {
    Figure warm{std::string("churn memory, ") + process + ", end of the warm-up", "MB", 1, {}};
    Figure last{std::string("churn memory, ") + process + ", end", "MB", 1, {}};
    Figure hour{std::string("churn slope, ") + process + ", per hour of churn", "MB", 1, {}};
    Figure cycle{std::string("churn slope, ") + process + ", per 1000 cycles", "MB", 2, {}};
    Figure closed{std::string("churn slope, ") + process + ", per 1000 windows closed", "MB", 2, {}};
    for (const auto& r : runs) {
      const ChurnSample* w = at_warm(r);
      if (!w) continue;
      const std::string name = name_of(r);
      warm.values[name] = w->*mb;
      last.values[name] = r.samples.back().*mb;
      const auto slope = slope_mb_per_hour(r.samples, options.warmup_s, mb);
      hour.values[name] = slope;
      if (const auto per_minute = rate.values[name]; slope && per_minute && *per_minute > 0) {
        cycle.values[name] = *slope / (*per_minute * 60) * 1000;
        closed.values[name] = *cycle.values[name] / (name == kOneClosed ? 1 : 2);
      }
    }
    show(warm);
    show(last);
    show(hour);
    show(cycle);
    show(closed);
  }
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
    else if (arg == "--load-presses" && has_value) options.load_presses = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--warmup" && has_value) options.warmup_s = std::max(0.0, std::atof(argv[++i]));
    else if (arg == "--churn" && has_value) options.churn_s = std::max(1.0, std::atof(argv[++i]));
    else if (arg == "--churn-sample" && has_value) options.churn_sample_s = std::max(1.0, std::atof(argv[++i]));
    else if (arg == "--keep") options.keep = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--program PATH]... [--only P1s,P2,P2L,P3,P4,P4b,P4v,P5p,P7,churn] [--runs N] "
                   "[--settle S] [--idle S] [--presses N] [--load-presses N] [--warmup S] [--churn S] "
                   "[--churn-sample S] [--keep]\n",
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

// The engine's compositing, as the rows under load are run with it.
struct Compositing {
  const char* name;
  std::map<std::string, std::string> env;
};

int run(const Options& options) {
  // Where the web processes paint, chosen as the program chooses it, so the
  // floor's paint the same way.
  linux_backend::choose_web_painting();
  Child::become_subreaper();
  // Compositing is on unless a row turns it off.
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  std::vector<Subject> programs;
  for (const auto& path : options.programs) programs.push_back({path});
  std::vector<Subject> subjects = programs;
  subjects.push_back({});  // the floor

  std::printf("whole-program benchmarks on DISPLAY=%s, %d run(s); figure: program | floor | ratio\n",
              std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "", options.runs);
  std::fflush(stdout);
  if (options.wants("P1s")) {
    Figure mean{"P1s page -> command -> answer, mean", "ms/call", 3, {}};
    Figure p99{"P1s page -> command -> answer, p99", "ms/call", 3, {}};
    const auto add = [&](const std::string& name, const std::optional<RoundTrips>& r) {
      mean.values[name] = r ? std::optional(r->mean) : std::nullopt;
      p99.values[name] = r ? std::optional(r->p99) : std::nullopt;
    };
    for (const auto& s : programs) add(s.name(), measure_round_trips(s, options));
    add("floor", measure_round_trips({}, options, StartWith::floor_with({"--bridge-world"})));
    add("page world", measure_round_trips({}, options));
    print(mean, programs, {}, "isolated-world floor", "page world", "page-world floor");
    print(p99, programs, {}, "isolated-world floor", "page world", "page-world floor");
  }
  if (options.wants("P2")) {
    Figure first{"P2 push-to-talk key -> page's first event, median", "ms", 2, {}};
    Figure last{"P2 push-to-talk key -> page's last event, median", "ms", 2, {}};
    for (const auto& s : subjects) {
      const auto measured = measure_ptt(s, options, "bench-ptt", options.presses, {}, 5s, 5s);
      first.values[s.name()] = measured ? std::optional(median(measured->first)) : std::nullopt;
      last.values[s.name()] = measured ? std::optional(median(measured->last)) : std::nullopt;
    }
    print(first, programs);
    print(last, programs);
  }
  if (options.wants("P2L")) {
    const Compositing settings[] = {{"compositing on", {}},
                                    {"compositing off", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}}};
    struct Load {
      const char* name;
      const char* scenario;
      bool discord;
      bool views;
    };
    const Load loads[] = {{"local Discord never answers", "bench-discord", true, false},
                          {"overlays shown and hidden in a loop", "bench-overlay-loop", false, true}};
    for (const auto& load : loads) {
      for (const auto& setting : settings) {
        const std::string name = std::string("P2L push-to-talk, ") + load.name + ", " + setting.name;
        Figure p50{name + ", p50", "ms", 2, {}}, p99{name + ", p99", "ms", 2, {}}, max{name + ", max", "ms", 2, {}};
        std::string lost;
        for (const auto& s : subjects) {
          StartWith with;
          with.env = setting.env;
          with.silent_discord = load.discord && !s.floor();
          with.floor_views = load.views;
          const auto measured =
              measure_ptt(s, options, load.scenario, options.load_presses, with, 500ms, 60s, true);
          if (!measured) continue;
          // An edge that never reached the page counts as the whole wait for it.
          std::vector<double> all = measured->first;
          if (all.size() < static_cast<std::size_t>(measured->edges))
            lost += name + ": " + s.name() + " " + std::to_string(measured->edges - all.size()) + " of " +
                    std::to_string(measured->edges) + " edges never reached the page (counted as 60000 ms)\n";
          all.resize(static_cast<std::size_t>(measured->edges), 60'000);
          p50.values[s.name()] = percentile(all, 0.50);
          p99.values[s.name()] = percentile(all, 0.99);
          max.values[s.name()] = percentile(all, 1.0);
        }
        print(p50, programs);
        print(p99, programs);
        print(max, programs);
        std::printf("%s", lost.c_str());
        std::fflush(stdout);
      }
    }
  }
  const bool still = options.wants("P3") || options.wants("P4") || options.wants("P5p") || options.wants("P4b");
  std::map<std::string, StillFigures> figures;
  if (still) {
    for (const auto& s : subjects) figures[s.name()] = measure_still(s, options);
    Figure p3{"P3 start -> first request", "ms", 0, {}},
        p4{"P4 memory, main window (pages mapped once in the tree)", "MB", 1, {}},
        p5{"P5p idle CPU, still page, the floor polling each second", "% of a core", 3, {}};
    for (const auto& [name, f] : figures) {
      p3.values[name] = f.start_ms;
      p4.values[name] = f.memory_mb;
      p5.values[name] = f.cpu_percent;
    }
    if (options.wants("P3")) print(p3, programs);
    if (options.wants("P4")) print(p4, programs);
    if (options.wants("P5p")) print(p5, programs);
  }
  if (options.wants("P4b") || options.wants("P4v") || options.wants("P7")) {
    std::map<std::string, OverlayFigures> open;
    for (const auto& s : subjects) {
      if (s.floor() && !options.wants("P4v") && !options.wants("P7")) continue;
      open[s.name()] = measure_overlays(s, options);
    }
    // The floor again, each of its views with a bridge of its own, as each
    // of the program's windows has.
    const OverlayFigures bridged = options.wants("P4v") || options.wants("P7")
                                       ? measure_overlays({}, options, {"--bridge-world"})
                                       : OverlayFigures{};
    if (options.wants("P4b")) {
      Figure f{"P4b memory, 4 overlays + 6 HUD strips", "MB", 1, {}};
      for (const auto& s : programs) {
        f.values[s.name()] = open[s.name()].memory_mb;
        f.values["main:" + s.name()] = figures[s.name()].memory_mb;
      }
      print(f, programs, "main:", "main window only");
    }
    if (options.wants("P4v")) {
      Figure f{"P4v memory, 4 overlays + 6 HUD strips", "MB", 1, {}};
      for (const auto& [name, o] : open) f.values[name] = o.memory_mb;
      for (const auto& p : programs) f.values["bridged:" + p.name()] = bridged.memory_mb;
      print(f, programs, {}, "floor with 10 related views");
      print(f, programs, "bridged:", "the same, each view with its own bridge");
    }
    if (options.wants("P7")) {
      Figure f{"P7 slowest open-command answer", "ms", 1, {}};
      for (const auto& [name, o] : open) f.values[name] = o.slowest_open_ms;
      for (const auto& p : programs) f.values["bridged:" + p.name()] = bridged.slowest_open_ms;
      print(f, programs, {}, "floor opening its next view");
      print(f, programs, "bridged:", "the same, each view with its own bridge");
    }
  }
  if (options.wants("churn")) measure_churn(programs, options);
  return 0;
}

}  // namespace
}  // namespace tessaryn::bench

int main(int argc, char** argv) {
  auto options = tessaryn::bench::parse(argc, argv);
  if (!options) return 2;
  return tessaryn::bench::run(*options);
}
