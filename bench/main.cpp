// Runs the benchmarks, then prints each subject's time as a ratio of its
// baseline's from the same run. A benchmark named "GROUP/baseline" is the
// baseline of every other "GROUP/..." benchmark.
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

// The console output as usual, and the mean time per iteration of each name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto& [sum, count] = times_[run.benchmark_name()];
      sum += run.GetAdjustedRealTime();
      ++count;
    }
  }

  void print_ratios() const {
    for (const auto& [name, subject] : times_) {
      const auto baseline = times_.find(baseline_of(name));
      if (baseline == times_.end() || baseline->first == name) continue;
      std::printf("%s: %.2f x\n", name.c_str(), mean(subject) / mean(baseline->second));
    }
  }

 private:
  // "GROUP/SUBJECT[/suffix]" -> "GROUP/baseline[/suffix]" (the library adds
  // suffixes such as "/real_time").
  static std::string baseline_of(const std::string& name) {
    const auto first = name.find('/');
    if (first == std::string::npos) return name;
    const auto second = name.find('/', first + 1);
    return name.substr(0, first) + "/baseline" + (second == std::string::npos ? "" : name.substr(second));
  }
  static double mean(const std::pair<double, int>& t) { return t.first / t.second; }
  std::map<std::string, std::pair<double, int>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
