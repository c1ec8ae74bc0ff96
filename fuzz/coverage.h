// Edge coverage for the fuzz driver, fed by code compiled with
// -fsanitize-coverage=trace-pc. Without instrumented code nothing is recorded.
#pragma once

#include <cstddef>

namespace tessaryn::fuzz {

// Moves the edges hit since the last call into the seen set; true when one of
// them was new.
bool take_new_edges();
// Edges seen so far.
std::size_t seen_edge_count();
// True once any instrumented code has run.
bool coverage_recorded();

}  // namespace tessaryn::fuzz
