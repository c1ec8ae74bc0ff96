// The access check of one page call with the program's own tables, granted
// and refused, against looking the key up in a hash set.
#include <memory>
#include <string>
#include <unordered_set>

#include <benchmark/benchmark.h>

#include "base/url.h"
#include "framework/access/grant_table.h"
#include "framework/bridge.h"
#include "manifest/access_tables.h"

namespace {

namespace fw = tessaryn::fw;
namespace manifest = tessaryn::manifest;

// The static local builds the tables on the first call and owns them until the process ends, so
// the returned reference stays valid and the benchmarks here share one authority.
const fw::AccessAuthority& authority() {
  static const auto a = manifest::build_access_authority();
  return *a;
}

const fw::PageOrigin& production_page() {
  static const fw::PageOrigin origin{
      false, *tessaryn::base::Url::parse("https://" + manifest::access_hosts().production_host + "/mdt")};
  return origin;
}

void check(benchmark::State& state, const std::string& key, const std::string& label, bool expected) {
  const fw::AccessAuthority& access = authority();
  const fw::PageOrigin& origin = production_page();
  // One untimed call confirms the verdict, so a changed table is reported as an error instead of a
  // refusal being timed under the granted name. Fetching the authority and origin above also keeps
  // their one-time construction out of the loop.
  if (access.allows(key, label, origin) != expected) {
    state.SkipWithError("the tables do not decide this call as expected");
    return;
  }
  for (auto _ : state) {
    bool allowed = access.allows(key, label, origin);
    benchmark::DoNotOptimize(allowed);
  }
}

void access_granted(benchmark::State& state) { check(state, "plugin:event|listen", "main", true); }
BENCHMARK(access_granted)->Name("access_check/granted");

void access_refused(benchmark::State& state) { check(state, "open_system_url", "veskar-lens-overlay", false); }
BENCHMARK(access_refused)->Name("access_check/refused");

void key_lookup(benchmark::State& state) {
  std::unordered_set<std::string> keys;
  // The cast to a reference throws std::bad_cast if the authority is not table-based. Only the
  // keys are copied, so the timed lookup ignores the label and origin that allows() also receives.
  for (const auto& [key, grants] : dynamic_cast<const fw::GrantTableAuthority&>(authority()).table().allowed) {
    keys.insert(key);
  }
  const std::string key = "plugin:event|listen";
  for (auto _ : state) {
    bool found = keys.find(key) != keys.end();
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(key_lookup)->Name("access_check/baseline");

}  // namespace
