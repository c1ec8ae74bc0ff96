/*
 * Parses absolute URLs broadly along the lines of the WHATWG URL Standard, keeps the parts in
 * escaped form and joins them back into one string. Url::parse cleans the raw text, reads the
 * scheme and lets it choose the file, authority, plain path or opaque path branch; parse_host and
 * the two path parsers do the work there, and query and fragment come last. Parts are escaped as
 * they are stored, so rebuild only concatenates. href_ is derived state: parse and the setters
 * change a part and then call rebuild, without which href_ would be stale. Failures travel as text
 * in std::expected.
 */
#include "base/url.h"

#include <array>
#include <charconv>

#include "base/text.h"

namespace tessaryn::base {
namespace {

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kIdnaUnsupported = "international domain names are not supported";

using Failure = std::unexpected<std::string>;
// The unexpected value converts to any std::expected with a string error, so parsers with
// different result types share this helper.
Failure fail(std::string_view text) { return Failure(std::string(text)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Requires is_hex(c). Setting bit 0x20 folds upper case to lower, so 'B' (0x42) becomes 'b' (0x62)
// and gives 1 + 10 = 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---- percent-encode sets -------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };

// True when the byte must be escaped. Controls, DEL and every non-ASCII byte qualify in each set,
// so the sets differ only in printable ASCII. The sets used for paths, queries, fragments and
// userinfo leave '%' out, so "%20" in the input stays "%20" instead of turning into "%2520".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; };
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return any(" \"<>`");
    case EncodeSet::Query:
      return any(" \"#<>");
    case EncodeSet::SpecialQuery:
      return any(" \"#<>'");
    case EncodeSet::Path:
      return any(" \"#<>?^`{}");
    case EncodeSet::Userinfo:
      return any(" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::Component:
      return any(" \"#<>?^`{}/:;=@[\\]|$%&+,");
  }
  return false;
}

void append_escaped(std::string& out, unsigned char c) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// Works byte by byte, so a multi-byte character gives one escape per byte: U+00E9 is stored as C3
// A9 and comes out as "%C3%A9".
void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      append_escaped(out, c);
    } else {
      out += ch;
    }
  }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  percent_encode_into(out, text, set);
  return out;
}

// A '%' without two hex digits after it is copied as it stands, so decoding cannot fail. The
// result is raw bytes and may be ill-formed UTF-8; callers must check or repair it.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The parser's input: leading and trailing C0 controls and spaces trimmed
// (only for a whole URL), tabs and newlines removed, ill-formed UTF-8 made
// into U+FFFD so that every percent-encoded byte stands for a scalar value.
std::string clean_input(std::string_view input, bool trim) {
  if (trim) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  }
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return utf8_lossy(out);
}

// ---- schemes -------------------------------------------------------------

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> port;
};
// "file" is special yet has no port, so membership in this table and having a default port are
// separate questions. Names are lower case because lookups compare exactly; parse lower-cases the
// scheme first.
constexpr std::array<SpecialScheme, 6> kSpecial{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

bool special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.name == scheme) return true;
  }
  return false;
}

// ---- hosts ---------------------------------------------------------------

bool forbidden_host_char(char c) {
  // The explicit length is needed because the literal starts with a NUL; built from the pointer
  // alone, the view would end there and match nothing.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}
bool forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// `text` is copied into href_ unchanged, so it must already be escaped, and for IPv6 it includes
// the brackets.
struct Host {
  HostKind kind = HostKind::None;
  std::string text;  // serialised
};

// One IPv4 number: decimal, octal after a leading 0, hex after 0x. Values are
// clamped just above 2^32 so that overflow still reads as "too big".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 33);
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The cap keeps the next multiplication far inside 64 bits however long the part is, while
    // still exceeding the largest limit parse_ipv4 tests, 2^32.
    if (value > kCap) value = kCap;
  }
  return value;
}

// Returns at least one element, even for empty text, so callers may use back() without a check.
// Adjacent dots give empty parts. The views point into `text`.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == text.npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == last.npos) return true;
  return ipv4_number(last).has_value();
}

std::expected<Host, std::string> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail(kBadIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(kBadIpv4);
  }
  // numbers holds one to four entries here, so the shift is between 8 and 32: four parts give a
  // limit of 256, a single part 2^32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(kBadIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));

  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return Host{HostKind::Ipv4, out};
}

// Takes the text between the brackets and returns the shortened form with brackets. Pieces are
// filled from the left; what follows a "::" is moved to the right end once the whole text is read.
std::expected<Host, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // Index of the first piece after "::", and also the mark that a "::" was seen, since a second
  // one would be ambiguous.
  std::optional<int> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto eof = [&] { return p >= in.size(); };

  if (at(p) == ':') {
    // A leading colon is valid only as half of "::".
    if (at(p + 1) != ':') return fail(kBadIpv6);
    p += 2;
    compress = ++piece;
  }
  while (!eof()) {
    // Guards every write to `address` below, since piece is the next index to fill.
    if (piece == 8) return fail(kBadIpv6);
    if (in[p] == ':') {
      if (compress) return fail(kBadIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (!eof() && in[p] == '.') {
      if (length == 0) return fail(kBadIpv6);
      // The digits just read as hex belong to a dotted IPv4 tail, so step back and read them again
      // as decimal. The tail takes two pieces, hence the bound of 6 on the next line.
      p -= length;
      if (piece > 6) return fail(kBadIpv6);
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail(kBadIpv6);
          }
        }
        if (eof() || !is_digit(in[p])) return fail(kBadIpv6);
        while (!eof() && is_digit(in[p])) {
          const unsigned digit = static_cast<unsigned>(in[p] - '0');
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            // A digit after a leading zero is refused, so "0" is accepted but "01" is not.
            return fail(kBadIpv6);
          } else {
            v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return fail(kBadIpv6);
          ++p;
        }
        // Two decimal numbers share one 16-bit piece: 192.168 gives 192 * 256 + 168 = 49320,
        // written c0a8. That is why piece advances only after the second and fourth number.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail(kBadIpv6);
      break;
    }
    if (!eof() && in[p] == ':') {
      ++p;
      // A single colon must be followed by another piece, so "1:" is refused. In "1::" the second
      // colon is still there and is handled at the top of the loop.
      if (eof()) return fail(kBadIpv6);
    } else if (!eof()) {
      return fail(kBadIpv6);
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces after "::" to the end, last one first, and leaves zeros in the gap. For
  // "1::2" the 2 sits at index 2 with compress 2 and piece 3, so swaps is 1 and indexes 7 and 2
  // are exchanged.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(*compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(kBadIpv6);
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // best_len starts at 1, so a lone zero piece is never shortened, and the strict comparison
    // keeps the first of two equally long runs.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // Past index 0 the piece before has already written one colon, so a single one completes the
      // "::". The loop's own ++i accounts for the last piece of the run.
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, address[static_cast<std::size_t>(i)], 16);
    out.append(buf, end);
    if (i != 7) out += ':';
  }
  out += ']';
  return Host{HostKind::Ipv6, out};
}

// Bracketed text is IPv6 for any scheme. Otherwise a non-special scheme gets an opaque host, which
// keeps its case and may be empty, while a special scheme needs a non-empty domain or IPv4
// address.
std::expected<Host, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(kBadIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_char(c)) return fail(kBadDomainChar);
    }
    if (input.empty()) return Host{HostKind::Empty, ""};
    return Host{HostKind::Opaque, percent_encode(input, EncodeSet::C0Control)};
  }

  // Domain to ASCII. Only ASCII domains are supported: for them the mapping
  // is ASCII lower-casing, except for labels in the "xn--" form, which would
  // need a punycode decoder and validation and so are refused like any other
  // international name.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail(kIdnaUnsupported);
    c = lower(c);
  }
  // Runs after lower-casing, so "XN--" is caught as well, and looks at every label, not just the
  // first.
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && label.substr(0, 4) == "xn--") return fail(kIdnaUnsupported);
  }
  if (domain.empty()) return fail(kEmptyHost);
  for (char c : domain) {
    if (forbidden_domain_char(c)) return fail(kBadDomainChar);
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return Host{HostKind::Domain, domain};
}

// ---- paths ---------------------------------------------------------------

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
// Escaped dots count as dots, in either case. parse_path compares the encoded buffer, where such
// escapes are still intact.
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The path state: `in` is the text of the path (starting after any leading
// slash the path-start state consumed). Segments are appended to `segments`.
// With `stop_at_query`, parsing ends at '?' or '#' and the position is returned.
std::size_t parse_path(std::string_view in, std::size_t p, bool special, bool is_file, bool stop_at_query,
                       std::vector<std::string>& segments) {
  std::string buffer;
  while (true) {
    const bool eof = p >= in.size();
    const char c = eof ? '\0' : in[p];
    const bool slash = !eof && (c == '/' || (special && c == '\\'));
    const bool ends = eof || slash || (stop_at_query && (c == '?' || c == '#'));
    if (!ends) {
      percent_encode_into(buffer, in.substr(p, 1), EncodeSet::Path);
      ++p;
      continue;
    }
    if (double_dot(buffer)) {
      // ".." must not climb above a drive: "C:/.." keeps "C:" and, with the empty segment added
      // next, gives "/C:/".
      const bool keep_drive = is_file && segments.size() == 1 && is_normalized_drive_letter(segments[0]);
      if (!segments.empty() && !keep_drive) segments.pop_back();
      // A dot segment at the end still names a directory, so an empty segment keeps the trailing
      // slash: "a/b/.." becomes "/a/".
      if (!slash) segments.emplace_back();
    } else if (single_dot(buffer)) {
      if (!slash) segments.emplace_back();
    } else {
      // Only the first segment of a file path can be a drive; "C|" is stored as "C:", the form the
      // keep_drive test recognises.
      if (is_file && segments.empty() && is_drive_letter(buffer)) buffer[1] = ':';
      segments.push_back(buffer);
    }
    buffer.clear();
    if (!slash) return p;
    ++p;
  }
}

// Each segment brings its own leading slash, so no segments give an empty path and one empty
// segment gives "/".
std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

// The opaque-path state: C0 controls and non-ASCII are escaped; a space is
// escaped when a query or fragment follows it directly, so that it survives
// their removal.
std::size_t parse_opaque_path(std::string_view in, std::size_t p, std::string& path) {
  while (p < in.size() && in[p] != '?' && in[p] != '#') {
    if (in[p] == ' ' && p + 1 < in.size() && (in[p + 1] == '?' || in[p + 1] == '#')) {
      path += "%20";
    } else {
      percent_encode_into(path, in.substr(p, 1), EncodeSet::C0Control);
    }
    ++p;
  }
  return p;
}

}  // namespace

// ---- Url -----------------------------------------------------------------

std::expected<Url, std::string> Url::parse(std::string_view raw) {
  // `in` and the views cut from it point into `input`, so `input` must stay alive and unchanged
  // until the end of the function.
  const std::string input = clean_input(raw, true);
  const std::string_view in = input;
  Url url;

  // Scheme.
  std::size_t p = 0;
  // There is no base to resolve against, so text without a scheme and a colon is an error, not a
  // relative reference.
  if (in.empty() || !is_alpha(in[0])) return fail(kNoBase);
  while (p < in.size() && (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) {
    url.scheme_ += lower(in[p]);
    ++p;
  }
  if (p >= in.size() || in[p] != ':') return fail(kNoBase);
  ++p;
  const bool special = special_scheme(url.scheme_);
  const bool is_file = url.scheme_ == "file";
  // Reads past the end as NUL, which lets the code below look one or two characters ahead without
  // length checks.
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  std::vector<std::string> segments;
  bool authority = false;
  if (is_file) {
    url.host_kind_ = HostKind::Empty;
    url.host_ = "";
    if (is_slash(at(p)) && is_slash(at(p + 1))) {
      // File host: up to the next slash, '?' or '#'.
      p += 2;
      std::size_t end = p;
      while (end < in.size() && !is_slash(in[end]) && in[end] != '?' && in[end] != '#') ++end;
      const std::string_view buffer = in.substr(p, end - p);
      if (!is_drive_letter(buffer)) {
        if (!buffer.empty()) {
          auto host = parse_host(buffer, true);
          if (!host) return std::unexpected(host.error());
          if (host->text != "localhost") {
            url.host_kind_ = host->kind;
            url.host_ = host->text;
          }
        }
        p = end;
      }
    } else if (is_slash(at(p))) {
      ++p;
    }
    // Path start: a leading slash is part of the separator.
    if (is_slash(at(p))) ++p;
    p = parse_path(in, p, true, true, true, segments);
  } else if (special) {
    while (is_slash(at(p))) ++p;
    authority = true;
  } else if (at(p) == '/' && at(p + 1) == '/') {
    p += 2;
    authority = true;
  } else if (at(p) == '/') {
    p = parse_path(in, p + 1, false, false, true, segments);
  } else {
    url.opaque_path_ = true;
    p = parse_opaque_path(in, p, url.path_);
  }

  if (authority) {
    std::size_t end = p;
    while (end < in.size() && !is_slash(in[end]) && in[end] != '?' && in[end] != '#') ++end;
    std::string_view auth = in.substr(p, end - p);
    // The last '@' ends the credentials; earlier ones belong to them and are escaped as "%40".
    const std::size_t at_sign = auth.rfind('@');
    if (at_sign != auth.npos) {
      const std::string_view cred = auth.substr(0, at_sign);
      const std::size_t colon = cred.find(':');
      // The first colon separates name and password, and later ones are escaped into the password.
      // Without a colon, substr takes the whole text as the name.
      url.username_ = percent_encode(cred.substr(0, colon), EncodeSet::Userinfo);
      if (colon != cred.npos) url.password_ = percent_encode(cred.substr(colon + 1), EncodeSet::Userinfo);
      auth.remove_prefix(at_sign + 1);
      if (auth.empty()) return fail(kEmptyHost);
    }
    // Host and port: the first ':' outside brackets starts the port.
    std::size_t colon = auth.npos;
    // The colons inside an IPv6 literal such as "[::1]:8080" must not start the port.
    bool in_brackets = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') in_brackets = true;
      if (auth[i] == ']') in_brackets = false;
      if (auth[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    const std::string_view host_text = auth.substr(0, colon);
    if (host_text.empty() && (special || colon != auth.npos)) return fail(kEmptyHost);
    auto host = parse_host(host_text, special);
    if (!host) return std::unexpected(host.error());
    url.host_kind_ = host->kind;
    url.host_ = std::move(host->text);
    if (colon != auth.npos) {
      const std::string_view digits = auth.substr(colon + 1);
      if (digits.find_first_not_of("0123456789") != digits.npos) return fail(kBadPort);
      if (!digits.empty()) {
        std::uint32_t value = 0;
        for (char c : digits) {
          value = value * 10 + static_cast<std::uint32_t>(c - '0');
          // Checked after each digit, so a long run of digits is stopped before value could
          // overflow.
          if (value > 65535) return fail(kBadPort);
        }
        if (default_port(url.scheme_) != value) url.port_ = static_cast<std::uint16_t>(value);
      }
    }
    p = end;
    // Path start.
    if (special) {
      if (is_slash(at(p))) ++p;
      p = parse_path(in, p, true, false, true, segments);
    } else if (at(p) == '/') {
      p = parse_path(in, p + 1, false, false, true, segments);
    }
  }

  // An opaque path was already written straight to path_ and must not be overwritten by the empty
  // segment list.
  if (!url.opaque_path_) url.path_ = join_path(segments);
  if (at(p) == '?') {
    // Only '#' ends the query; further '?' characters are part of it.
    const std::size_t hash = in.find('#', p + 1);
    url.query_ = percent_encode(in.substr(p + 1, hash == in.npos ? in.npos : hash - p - 1),
                                special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    p = hash == in.npos ? in.size() : hash;
  }
  if (at(p) == '#') url.fragment_ = percent_encode(in.substr(p + 1), EncodeSet::Fragment);

  url.rebuild();
  return url;
}

// Call after every change to a part. Nothing is escaped here, so the parts must already be in
// their serialised form.
void Url::rebuild() {
  href_ = scheme_;
  href_ += ':';
  if (host_) {
    href_ += "//";
    // A password without a name still needs the separator and gives ":pw@".
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += *host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.starts_with("//")) {
    href_ += "/.";  // keeps an empty first segment from reading as a host
  }
  href_ += path_;
  // Tests presence, not content: an empty query still writes its "?", so "a?" and "a" stay
  // distinct. The fragment works the same way.
  if (query_) {
    href_ += '?';
    href_ += *query_;
  }
  if (fragment_) {
    href_ += '#';
    href_ += *fragment_;
  }
}

std::string_view Url::scheme() const { return scheme_; }
std::string_view Url::username() const { return username_; }
std::string_view Url::password() const { return password_; }
std::optional<std::string_view> Url::host() const {
  if (!host_) return std::nullopt;
  return std::string_view(*host_);
}
std::optional<std::uint16_t> Url::port() const { return port_; }
// Returns 0 when there is neither an explicit port nor a default, as for "file" or an unknown
// scheme.
std::uint16_t Url::port_or_default() const {
  if (port_) return *port_;
  return default_port(scheme_).value_or(0);
}
std::string_view Url::path() const { return path_; }
std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}
std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}
bool Url::is_special() const { return special_scheme(scheme_); }
bool Url::has_opaque_path() const { return opaque_path_; }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL's origin is that of the URL it wraps, when that is http(s).
    auto inner = Url::parse(path_);
    // The inner scheme is http or https here, so the nested call cannot enter the blob branch
    // again and the recursion ends after one step.
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!is_special() || scheme_ == "file" || !host_) return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

// Has no effect on a URL with an opaque path. '?' and '#' do not end the path here but are escaped
// as "%3F" and "%23", so the value cannot spill into the query or fragment.
void Url::set_path(std::string_view value) {
  if (opaque_path_) return;
  const std::string input = clean_input(value, false);
  const bool special = is_special();
  std::vector<std::string> segments;
  std::size_t p = 0;
  if (special) {
    if (!input.empty() && (input[0] == '/' || input[0] == '\\')) p = 1;
    parse_path(input, p, true, scheme_ == "file", false, segments);
  } else if (!input.empty()) {
    // The leading slash is optional, since join_path adds it: "a/b" and "/a/b" give the same path.
    parse_path(input, input[0] == '/' ? 1 : 0, false, false, false, segments);
  } else if (!host_) {
    // Without a host the path becomes "/", because an empty one would serialise like an opaque
    // path. With a host, a non-special URL may have an empty path.
    segments.emplace_back();
  }
  path_ = join_path(segments);
  rebuild();
}

// nullopt removes the query, while an empty string keeps an empty one. A leading '?' in the value
// is not stripped and becomes part of the query; a '#' is escaped.
void Url::set_query(std::optional<std::string_view> value) {
  if (!value) {
    query_.reset();
  } else {
    query_ = percent_encode(clean_input(*value, false), is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  rebuild();
}

void Url::set_fragment(std::optional<std::string_view> value) {
  if (!value) {
    fragment_.reset();
  } else {
    fragment_ = percent_encode(clean_input(*value, false), EncodeSet::Fragment);
  }
  rebuild();
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  return parse_form_urlencoded(query_ ? std::string_view(*query_) : std::string_view());
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

// nullopt means either an unknown scheme or "file"; use special_scheme to tell them apart.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.name == scheme) return s.port;
  }
  return std::nullopt;
}

// Keeps order and duplicates. Empty pieces are skipped, so "a=1&&b" gives (a, 1) and (b, ""); "=x"
// gives an empty name. Only the first '=' splits, so later ones stay in the value.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto decode = [](std::string_view part) {
    std::string plus(part);
    // Plus signs must be replaced before percent-decoding; the other way round, an escaped plus,
    // "%2B", would end up as a space.
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return utf8_lossy(percent_decode(plus));
  };
  std::size_t start = 0;
  // With amp at the end of the text, start becomes size + 1 and the loop stops; start equal to
  // size is still a valid substr position.
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == text.npos) amp = text.size();
    const std::string_view piece = text.substr(start, amp - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      pairs.emplace_back(decode(piece.substr(0, eq)), eq == piece.npos ? std::string() : decode(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return pairs;
}

// Escapes '%' along with everything else outside letters, digits and "-._~", so text that is
// already encoded gets encoded twice. A space becomes "%20", not '+'.
std::string percent_encode_unreserved(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += ch;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

// Writes scheme, host, port and path, and leaves out username, password, query and fragment. The
// parts are joined here because href_ would include all of them, so a change to the "/." rule in
// rebuild must be repeated below.
std::string url_for_log(const Url& url) {
  std::string out(url.scheme());
  out += ':';
  if (const auto host = url.host()) {
    out += "//";
    out += *host;
    if (const auto port = url.port()) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!url.has_opaque_path() && url.path().starts_with("//")) {
    // As the serialiser writes it: without a host, a path that starts with
    // "//" is kept from reading as one.
    out += "/.";
  }
  out += url.path();
  return out;
}

}  // namespace tessaryn::base
