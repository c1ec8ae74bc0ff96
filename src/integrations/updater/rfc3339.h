// RFC 3339 date-times as release manifests carry them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessaryn::updater {

struct DateTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC
  bool operator==(const DateTime&) const = default;
};

// Any single character separates date and time; more than nine fraction
// digits are read and dropped; a leap second is accepted only at 23:59:60 UTC
// on the last day of a month and read as 23:59:59.999999999. The error is the
// reason ("the 'offset hour' component could not be parsed", "day was not in
// range", …).
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace tessaryn::updater
