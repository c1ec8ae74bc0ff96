// Semantic Versioning 2.0.0: parsing with exact messages, ordering, text form.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers
};

// Parses the whole text; no white space or prefix is allowed. The error is
// the parser's message ("unexpected end of input while parsing minor version
// number", "invalid leading zero in pre-release identifier", …).
std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence, with build metadata as the last tie-break (empty ranks lowest).
std::strong_ordering compare_versions(const Version& a, const Version& b);

// major.minor.patch[-pre][+build]
std::string version_text(const Version& v);

}  // namespace tessaryn::updater
