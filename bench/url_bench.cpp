// Parsing the URLs a window typically navigates to, against copying the same
// strings.
#include <array>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "base/url.h"

namespace {

// One iteration of either benchmark walks all five strings, so a reported time covers the whole
// set, not one URL.
constexpr std::array<std::string_view, 5> kTargets = {
    "https://tessaryn.app/mdt?department=lspd&unit=2A-12",
    "https://tessaryn.app/_next/static/chunks/pages/mdt-4f1c9a2b7e.js",
    "https://discord.com/oauth2/authorize?client_id=1234567890&redirect_uri=https%3A%2F%2Ftessaryn.app%2Fauth%2F"
    "callback&response_type=code&scope=identify%20guilds",
    "http://localhost:3000/select-department?return=/mdt&shell=desktop",
    "https://cdn.discordapp.com/avatars/123456789012345678/a_0123456789abcdef.png?size=64",
};

void url_parse(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view target : kTargets) {
      auto url = tessaryn::base::Url::parse(target);
      benchmark::DoNotOptimize(url);
    }
  }
}
BENCHMARK(url_parse)->Name("url_parse/navigation_targets");

void url_copy(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view target : kTargets) {
      // Each target is longer than the usual small-string buffer, so the baseline normally
      // includes a heap allocation and its release.
      std::string copy(target);
      benchmark::DoNotOptimize(copy);
    }
  }
}
// The ratio report looks for this name by replacing the part after the slash in
// "url_parse/navigation_targets" with "baseline".
BENCHMARK(url_copy)->Name("url_parse/baseline");

}  // namespace
