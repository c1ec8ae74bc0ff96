// Standard error, one whole message per call under one process-wide lock.
#pragma once

#include <string_view>

namespace tessaryn::base {

// Writes `message` followed by a line feed. Failures are dropped silently.
void eprint(std::string_view message);
// Writes `message` exactly as given (no line feed added).
void eprint_raw(std::string_view message);

}  // namespace tessaryn::base
