/*
 * Parses, orders and prints semantic versions. Parser makes one pass with a single cursor: three
 * dotted numbers, then an optional pre-release list after '-' and an optional build list after
 * '+', and nothing may remain. Identifiers are stored as text, so leading zeros in build metadata
 * survive and numeric identifiers of any length can be compared. The update check uses the
 * ordering to decide whether a release is newer and the text form to show it.
 */
#include "integrations/updater/semver.h"

#include <algorithm>

#include "base/text.h"

namespace tessaryn::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A character as the messages show it: in single quotes, escaped.
std::string quote_char(std::string_view text, std::size_t pos) {
  // pos is this function's own copy, so decoding the character does not move the parser's cursor.
  const char32_t cp = base::next_code_point(text, pos);
  std::string out = "'";
  switch (cp) {
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    case U'\n': out += "\\n"; break;
    case U'\r': out += "\\r"; break;
    case U'\t': out += "\\t"; break;
    default:
      if (cp < 0x20 || cp == 0x7F) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u{";
        if (cp >= 0x10) out += kHex[cp >> 4];
        out += kHex[cp & 0xF];
        out += '}';
      } else {
        base::append_utf8(out, cp);
      }
  }
  return out + "'";
}

constexpr std::string_view kPositions[] = {"major version number", "minor version number", "patch version number"};

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Version, std::string> run() {
    if (text_.empty()) return std::unexpected("empty string, expected a semver version");
    Version v;
    std::uint64_t* numbers[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
      auto n = number(kPositions[i]);
      if (!n) return std::unexpected(n.error());
      *numbers[i] = *n;
      // Only the first two numbers need a dot after them. "1.2" fails here as an end of input in
      // the minor number, while "1.2." gets past and fails in number() for the patch.
      if (i < 2) {
        if (pos_ == text_.size()) return std::unexpected("unexpected end of input while parsing " + std::string(kPositions[i]));
        if (text_[pos_] != '.') return unexpected_after(kPositions[i]);
        ++pos_;
      }
    }
    // Only the first '-' starts the section. Later ones are identifier characters, so "1.0.0-a-b"
    // has the single identifier "a-b".
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
      auto pre = identifiers("pre-release identifier", true);
      if (!pre) return std::unexpected(pre.error());
      v.pre = std::move(*pre);
    }
    if (pos_ < text_.size() && text_[pos_] == '+') {
      ++pos_;
      auto build = identifiers("build metadata", false);
      if (!build) return std::unexpected(build.error());
      v.build = std::move(*build);
    }
    if (pos_ < text_.size()) {
      // identifiers never succeeds with an empty list, so a list that is empty means its section
      // was not there. "1.0.0-rc_1" is thus reported as '_' after the pre-release identifier.
      const std::string_view last = !v.build.empty() ? "build metadata"
                                    : !v.pre.empty() ? "pre-release identifier"
                                                     : kPositions[2];
      return unexpected_after(last);
    }
    return v;
  }

 private:
  std::unexpected<std::string> unexpected_after(std::string_view what) const {
    return std::unexpected("unexpected character " + quote_char(text_, pos_) + " after " + std::string(what));
  }

  std::expected<std::uint64_t, std::string> number(std::string_view what) {
    if (pos_ == text_.size()) return std::unexpected("unexpected end of input while parsing " + std::string(what));
    if (!is_digit(text_[pos_]))
      return std::unexpected("unexpected character " + quote_char(text_, pos_) + " while parsing " + std::string(what));
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    // "0" is valid; "01" is not.
    if (pos_ - start > 1 && text_[start] == '0') return std::unexpected("invalid leading zero in " + std::string(what));
    std::uint64_t value = 0;
    for (std::size_t i = start; i < pos_; ++i) {
      const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
      // Tests before multiplying, as unsigned overflow would wrap unnoticed. With value
      // 1844674407370955161, a next digit of 5 is accepted and gives the maximum, while 6 is
      // refused.
      if (value > (UINT64_MAX - digit) / 10)
        return std::unexpected("value of " + std::string(what) + " exceeds 18446744073709551615 (the largest unsigned 64-bit number)");
      value = value * 10 + digit;
    }
    return value;
  }

  // Reads dot-separated identifiers from the cursor, which must already be past the '-' or '+'. It
  // stops at the first character that fits neither an identifier nor a dot and leaves run to judge
  // it.
  std::expected<std::vector<std::string>, std::string> identifiers(std::string_view what, bool numeric_no_zero) {
    std::vector<std::string> out;
    for (;;) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_ident_char(text_[pos_])) ++pos_;
      const std::string_view id = text_.substr(start, pos_ - start);
      // Catches a section with nothing in it as well as doubled and trailing dots: "1.0.0-",
      // "1.0.0-a..b" and "1.0.0-a." all fail.
      if (id.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
      // Applies to purely numeric pre-release identifiers: "rc.01" fails, but "0", "01a" and the
      // build metadata "+001" pass.
      if (numeric_no_zero && id.size() > 1 && id[0] == '0' && std::all_of(id.begin(), id.end(), is_digit))
        return std::unexpected("invalid leading zero in " + std::string(what));
      out.emplace_back(id);
      if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        continue;
      }
      return out;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Drops leading zeros. For "000" the search finds nothing and the minimum keeps the last
    // character, leaving "0"; all_digits has ruled out an empty text, so size() - 1 cannot wrap.
    const auto ta = a.substr(std::min(a.find_first_not_of('0'), a.size() - 1));
    const auto tb = b.substr(std::min(b.find_first_not_of('0'), b.size() - 1));
    // Without leading zeros the longer number is the larger, so "9" ranks below "10" without any
    // conversion that could overflow.
    if (ta.size() != tb.size()) return ta.size() <=> tb.size();
    if (auto c = ta.compare(tb); c != 0) return c <=> 0;
    // Equal values with different zero padding must not compare equal, as the texts differ: "01"
    // ranks above "1".
    return a.size() <=> b.size();
  }
  // Numeric identifiers rank below those containing a letter or hyphen.
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // When one list is the start of the other, the shorter ranks lower: "alpha" is below "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) { return Parser(text).run(); }

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before its release: 1.0.0-rc.1 is below 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  // Because build metadata counts, 1.0.0+2 is newer than 1.0.0+1, and an installation of the
  // latter is offered the former.
  return compare_lists(a.build, b.build);
}

// Reproduces a parsed version exactly, since numbers have no leading zeros and identifiers are
// kept verbatim.
std::string version_text(const Version& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) {
    out += '-';
    out += base::join(v.pre, ".");
  }
  if (!v.build.empty()) {
    out += '+';
    out += base::join(v.build, ".");
  }
  return out;
}

}  // namespace tessaryn::updater
