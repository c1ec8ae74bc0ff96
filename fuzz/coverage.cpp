// The compiler's trace-pc hook and the edge map behind coverage.h. This file
// itself is compiled without instrumentation.
#include "coverage.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

// Edges hit by the current input (AFL-style: a hash of the previous and the
// current call site), and every edge hit so far.
constexpr std::size_t kEdgeMapSize = std::size_t{1} << 15;
std::uint8_t g_edges[kEdgeMapSize];
std::uint8_t g_seen_edges[kEdgeMapSize];
thread_local std::uintptr_t g_previous_site = 0;
std::atomic<bool> g_recorded{false};

}  // namespace

// Called at every basic block of instrumented code.
extern "C" void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t site = (pc ^ (pc >> 15)) & (kEdgeMapSize - 1);
  g_edges[site ^ g_previous_site] = 1;
  g_previous_site = site >> 1;
  if (!g_recorded.load(std::memory_order_relaxed)) g_recorded.store(true, std::memory_order_relaxed);
}

namespace tessaryn::fuzz {

bool take_new_edges() {
  bool fresh = false;
  for (std::size_t i = 0; i < kEdgeMapSize; ++i) {
    if (g_edges[i] && !g_seen_edges[i]) {
      g_seen_edges[i] = 1;
      fresh = true;
    }
  }
  std::memset(g_edges, 0, sizeof g_edges);
  g_previous_site = 0;
  return fresh;
}

std::size_t seen_edge_count() {
  std::size_t n = 0;
  for (std::uint8_t e : g_seen_edges) n += e;
  return n;
}

bool coverage_recorded() { return g_recorded.load(); }

}  // namespace tessaryn::fuzz
