/*
 * Parses an RFC 3339 date-time by moving a Reader through the text from left to right and filling
 * a DateTime as it goes. Most range checks wait until the whole text has been consumed, so a
 * malformed text is generally reported ahead of an impossible date. The fields keep the local time
 * as written, with the offset stored beside them; a move to UTC happens only on temporary values,
 * to judge a leap second.
 */
#include "integrations/updater/rfc3339.h"

#include "base/text.h"

namespace tessaryn::updater {
namespace {

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; parse_rfc3339 checks both ends before
// calling this.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

std::string component(std::string_view name) { return "the '" + std::string(name) + "' component could not be parsed"; }

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads exactly count digits. On failure neither the position nor out changes.
  bool digits(int count, int& out) {
    if (pos_ + static_cast<std::size_t>(count) > text_.size()) return false;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(count);
    out = value;
    return true;
  }
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Does not check the bounds, so callers test at_end first.
  char peek() const { return text_[pos_]; }
  // Steps over a whole UTF-8 character, so a separator of several bytes counts as one.
  void skip_char() { (void)base::next_code_point(text_, pos_); }
  void advance() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
  Reader r(text);
  DateTime t;
  const auto fail = [](std::string reason) { return std::unexpected(std::move(reason)); };
  const std::string kLiteral = "a character literal was not valid";

  if (!r.digits(4, t.year)) return fail(component("year"));
  if (!r.literal('-')) return fail(kLiteral);
  // Month zero is treated as a parse failure here, whereas a month above 12 is reported later as
  // out of range.
  if (!r.digits(2, t.month) || t.month == 0) return fail(component("month"));
  if (!r.literal('-')) return fail(kLiteral);
  if (!r.digits(2, t.day)) return fail(component("day"));
  if (r.at_end()) return fail(component("separator"));
  r.skip_char();
  if (!r.digits(2, t.hour)) return fail(component("hour"));
  if (!r.literal(':')) return fail(kLiteral);
  if (!r.digits(2, t.minute)) return fail(component("minute"));
  if (!r.literal(':')) return fail(kLiteral);
  if (!r.digits(2, t.second)) return fail(component("second"));
  if (r.literal('.')) {
    int digits = 0;
    std::uint32_t nanos = 0;
    // Digits after the ninth are consumed but not added, which keeps nanos within 999,999,999.
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
      ++digits;
      r.advance();
    }
    if (digits == 0) return fail(component("subsecond"));
    // Scales short fractions to nanoseconds: ".5" gives 5, multiplied by ten eight times to
    // 500,000,000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
    t.nanosecond = nanos;
  }
  int offset_minute = 0;
  if (r.at_end()) return fail(component("offset hour"));
  if (r.peek() == 'Z' || r.peek() == 'z') {
    r.advance();
  } else if (r.peek() == '+' || r.peek() == '-') {
    const bool negative = r.peek() == '-';
    r.advance();
    int hours = 0;
    if (!r.digits(2, hours) || hours > 23) return fail(component("offset hour"));
    if (!r.literal(':')) return fail(kLiteral);
    if (!r.digits(2, offset_minute)) return fail(component("offset minute"));
    // The sign covers hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
    t.offset_minutes = (negative ? -1 : 1) * (hours * 60 + offset_minute);
  } else {
    return fail(component("offset hour"));
  }
  if (!r.at_end()) return fail("unexpected trailing characters; the end of input was expected");
  if (offset_minute > 59) return fail("offset minute was not in range");

  if (t.month > 12) return fail("month was not in range");
  if (t.day < 1 || t.day > days_in_month(t.year, t.month)) return fail("day was not in range");
  if (t.hour > 23) return fail("hour was not in range");
  if (t.minute > 59) return fail("minute was not in range");
  if (t.second == 60) {
    // Moved to UTC, the instant must be 23:59:60 on the last day of a month.
    int minutes = t.hour * 60 + t.minute - t.offset_minutes;
    int year = t.year, month = t.month, day = t.day;
    // For "2017-01-01T00:59:60+01:00" the value is 59 - 60 = -1, which becomes 1439 on the day
    // before; day and month both wrap, giving 31 December 2016, and the leap second is accepted.
    if (minutes < 0) {
      minutes += 24 * 60;
      if (--day == 0) {
        if (--month == 0) {
          month = 12;
          --year;
        }
        day = days_in_month(year, month);
      }
    } else if (minutes >= 24 * 60) {
      minutes -= 24 * 60;
      if (++day > days_in_month(year, month)) {
        day = 1;
        if (++month == 13) {
          month = 1;
          ++year;
        }
      }
    }
    if (minutes != 23 * 60 + 59 || day != days_in_month(year, month)) return fail("second was not in range");
    // Only the second and fraction are replaced, including any fraction that was given; the local
    // date, hour, minute and offset stay as written.
    t.second = 59;
    t.nanosecond = 999'999'999;
  } else if (t.second > 59) {
    return fail("second was not in range");
  }
  return t;
}

}  // namespace tessaryn::updater
