// A stand-in for libFuzzer where the compiler has none: it calls the target's
// LLVMFuzzerTestOneInput on every seed, then on mutations of the seeds (bit
// flips, byte changes, inserts, deletes, dictionary tokens, splices) drawn from
// a fixed random seed, until the run count or the time limit is reached.
//
// With the code under test compiled with -fsanitize-coverage=trace-pc (the
// TESSARYN_FUZZ_COVERAGE option), the driver also keeps every mutated input
// that reaches a new edge and mutates those in turn. Without it, only the
// seeds and the dictionary steer the mutations.
//
// Command line, a subset of libFuzzer's:
//   -runs=N            mutated inputs after the seeds (default 10000)
//   -seed=S            random seed (default 1)
//   -max_len=L         longest mutated input (default 4096)
//   -max_total_time=T  seconds (default 0: no limit)
//   -dict=FILE         tokens, one per line: "text" or name="text", with \\ \" \xHH
//   -artifact_prefix=P the crashing input is written to P + "crash-" + hash
//   FILE or DIR        seeds; a folder gives its files in name order
// A path given alone with -runs=0 (or only files) just replays those inputs.
// Any other -flag=value is ignored with a note.
//
// When an input crashes (a sanitizer report, a signal, an uncaught exception,
// a broken invariant) the input is written out first and the path printed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "coverage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Present when a sanitizer runtime is linked in: run on its fatal reports.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using Bytes = std::string;
using tessaryn::fuzz::take_new_edges;

// The input being run, for the crash handlers.
const char* g_current = nullptr;
std::size_t g_current_size = 0;
std::string g_artifact_prefix;
std::atomic<bool> g_written{false};

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}
void write_text(int fd, const char* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  write_all(fd, s, n);
}

// Writes the current input to the artifact path. Only async-signal-safe calls:
// it runs from signal handlers too. The name is a 64-bit FNV-1a hash.
void dump_current_input() {
  if (g_written.exchange(true) || !g_current) return;
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < g_current_size; ++i) {
    h = (h ^ static_cast<unsigned char>(g_current[i])) * 1099511628211ull;
  }
  char path[4096];
  std::size_t n = 0;
  for (char c : g_artifact_prefix) {
    if (n + 40 >= sizeof(path)) break;
    path[n++] = c;
  }
  for (char c : std::string_view("crash-")) path[n++] = c;
  for (int shift = 60; shift >= 0; shift -= 4) path[n++] = "0123456789abcdef"[(h >> shift) & 0xF];
  path[n] = '\0';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    write_all(fd, g_current, g_current_size);
    ::close(fd);
    write_text(2, "\n==fuzz== crashing input written to ");
    write_text(2, path);
    write_text(2, "\n");
  } else {
    write_text(2, "\n==fuzz== could not write the crashing input to ");
    write_text(2, path);
    write_text(2, "\n");
  }
}

void on_signal(int sig) {
  dump_current_input();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void install_crash_handlers() {
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(dump_current_input);
  for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGILL}) std::signal(sig, on_signal);
  std::set_terminate([] {
    write_text(2, "\n==fuzz== uncaught exception\n");
    std::abort();
  });
}

// Runs one input; true when it reached an edge no earlier input did.
bool run_one(const Bytes& input) {
  // A copy of exactly the input's size, so a read past the end is caught.
  std::vector<std::uint8_t> copy(input.begin(), input.end());
  const std::uint8_t* data = copy.empty() ? nullptr : copy.data();
  g_current = input.data();
  g_current_size = input.size();
  LLVMFuzzerTestOneInput(data, copy.size());
  g_current = nullptr;
  return take_new_edges();
}

std::optional<Bytes> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One dictionary line's token, or none for a blank line or a comment.
std::optional<Bytes> parse_dict_line(std::string_view line) {
  const auto open = line.find('"');
  if (open == std::string_view::npos || line.find_first_not_of(" \t") == line.find('#')) return std::nullopt;
  const auto close = line.rfind('"');
  if (close <= open) return std::nullopt;
  const std::string_view body = line.substr(open + 1, close - open - 1);
  Bytes out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
    } else if (body[i + 1] == 'x' && i + 3 < body.size() && hex_value(body[i + 2]) >= 0 &&
               hex_value(body[i + 3]) >= 0) {
      out += static_cast<char>(hex_value(body[i + 2]) * 16 + hex_value(body[i + 3]));
      i += 3;
    } else {
      out += body[++i];
    }
  }
  return out;
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::size_t max_len, const std::vector<Bytes>& seeds, const std::vector<Bytes>& dict)
      : rng_(seed), max_len_(max_len), seeds_(seeds), dict_(dict) {}

  // The next input: a few changes to the previous one or to a seed.
  Bytes next(const Bytes& previous) {
    Bytes data = (below(2) == 0 || seeds_.empty()) ? previous : seeds_[below(seeds_.size())];
    const std::size_t changes = 1 + below(4);
    for (std::size_t i = 0; i < changes; ++i) mutate(data);
    if (data.size() > max_len_) data.resize(max_len_);
    return data;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  char random_byte() {
    static constexpr unsigned char kInteresting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xC0, 0xE0, 0xF0, 0xF4, 0xED};
    if (below(3) == 0) return static_cast<char>(kInteresting[below(std::size(kInteresting))]);
    return static_cast<char>(below(256));
  }
  const Bytes& token() { return dict_[below(dict_.size())]; }

  void mutate(Bytes& data) {
    switch (below(9)) {
      case 0:  // flip one bit
        if (!data.empty()) data[below(data.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // change one byte
        if (!data.empty()) data[below(data.size())] = random_byte();
        break;
      case 2:  // insert a few bytes
        for (std::size_t n = 1 + below(4); n > 0; --n) data.insert(data.begin() + below(data.size() + 1), random_byte());
        break;
      case 3: {  // delete a range
        if (data.empty()) break;
        const std::size_t at = below(data.size());
        data.erase(at, 1 + below(std::min<std::size_t>(16, data.size() - at)));
        break;
      }
      case 4:  // insert a dictionary token
        if (!dict_.empty()) data.insert(below(data.size() + 1), token());
        break;
      case 5: {  // overwrite with a dictionary token
        if (dict_.empty()) break;
        const Bytes& t = token();
        const std::size_t at = below(data.size() + 1);
        data.replace(at, std::min(t.size(), data.size() - at), t);
        break;
      }
      case 6: {  // splice in part of a seed
        if (seeds_.empty()) break;
        const Bytes& other = seeds_[below(seeds_.size())];
        if (other.empty()) break;
        const std::size_t from = below(other.size());
        const std::size_t len = 1 + below(other.size() - from);
        data.insert(below(data.size() + 1), other.substr(from, len));
        break;
      }
      case 7: {  // copy a chunk of the input elsewhere in it
        if (data.empty()) break;
        const std::size_t from = below(data.size());
        const Bytes chunk = data.substr(from, 1 + below(std::min<std::size_t>(32, data.size() - from)));
        data.insert(below(data.size() + 1), chunk);
        break;
      }
      default:  // cut the tail
        if (!data.empty()) data.resize(below(data.size()));
        break;
    }
  }

  std::mt19937_64 rng_;
  std::size_t max_len_;
  const std::vector<Bytes>& seeds_;
  const std::vector<Bytes>& dict_;
};

}  // namespace

int main(int argc, char** argv) {
  long long runs = 10000;
  std::uint64_t seed = 1;
  std::size_t max_len = 4096;
  double max_seconds = 0;
  std::vector<Bytes> seeds, dict;
  bool replay_only = true;  // only files given: run them and stop

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (!arg.starts_with(flag)) return std::nullopt;
      return std::string(arg.substr(flag.size()));
    };
    if (auto v = value("-runs=")) {
      runs = std::atoll(v->c_str());
      replay_only = false;
    } else if (auto s = value("-seed=")) {
      seed = std::strtoull(s->c_str(), nullptr, 10);
    } else if (auto l = value("-max_len=")) {
      max_len = static_cast<std::size_t>(std::atoll(l->c_str()));
    } else if (auto t = value("-max_total_time=")) {
      max_seconds = std::atof(t->c_str());
    } else if (auto d = value("-dict=")) {
      auto text = read_file(*d);
      if (!text) {
        std::fprintf(stderr, "cannot read dictionary %s\n", d->c_str());
        return 2;
      }
      std::size_t start = 0;
      while (start <= text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == Bytes::npos) end = text->size();
        if (auto tok = parse_dict_line(std::string_view(*text).substr(start, end - start))) dict.push_back(*tok);
        start = end + 1;
      }
    } else if (auto p = value("-artifact_prefix=")) {
      g_artifact_prefix = *p;
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "note: %s is not understood by this driver; ignored\n", argv[i]);
    } else {
      std::error_code ec;
      const std::filesystem::path path(arg);
      if (std::filesystem::is_directory(path, ec)) {
        replay_only = false;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
          if (entry.is_regular_file()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
          if (auto bytes = read_file(f)) seeds.push_back(std::move(*bytes));
        }
      } else if (auto bytes = read_file(path)) {
        seeds.push_back(std::move(*bytes));
      } else {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 2;
      }
    }
  }

  install_crash_handlers();
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };

  run_one(Bytes());
  for (const Bytes& s : seeds) run_one(s);
  const std::size_t seed_count = seeds.size();
  long long done = 0;
  if (!replay_only) {
    // With coverage, inputs that reach new edges join the seeds.
    Mutator mutator(seed, max_len, seeds, dict);
    Bytes input = seeds.empty() ? Bytes() : seeds.front();
    for (; done < runs; ++done) {
      if (max_seconds > 0 && (done & 63) == 0 && elapsed() >= max_seconds) break;
      input = mutator.next(input);
      if (run_one(input)) seeds.push_back(input);
    }
  }
  std::fprintf(stderr, "fuzz: %zu seeds, %lld mutated inputs, %zu dictionary tokens, %.1f s, no crash\n",
               seed_count, done, dict.size(), elapsed());
  if (tessaryn::fuzz::coverage_recorded()) {
    std::fprintf(stderr, "fuzz: %zu edges, %zu inputs kept for reaching new ones\n", tessaryn::fuzz::seen_edge_count(),
                 seeds.size() - seed_count);
  }
  return 0;
}
