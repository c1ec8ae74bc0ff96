// The text parsers of the update path on arbitrary bytes: semantic versions,
// RFC 3339 dates, strict Base64, and minisign key and signature files.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "fuzz_check.h"
#include "integrations/updater/minisign.h"
#include "integrations/updater/rfc3339.h"
#include "integrations/updater/semver.h"

namespace {

namespace updater = tessaryn::updater;

// A well-formed public key file (key id 0102030405060708, all-zero key bytes
// but one), so decoding succeeds and verification has something to check.
constexpr std::string_view kPublicKeyFile =
    "untrusted comment: minisign public key 0807060504030201\n"
    "RWQBAgMEBQYHCAkAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
std::string base64(std::string_view text) {
  return base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void check_version(std::string_view text) {
  const auto version = updater::parse_version(text);
  if (!version) {
    FUZZ_CHECK(!version.error().empty());
    return;
  }
  FUZZ_CHECK(updater::version_text(*version) == text);
  const auto again = updater::parse_version(updater::version_text(*version));
  FUZZ_CHECK(again.has_value() && updater::compare_versions(*again, *version) == 0);
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

void check_date(std::string_view text) {
  const auto date = updater::parse_rfc3339(text);
  if (!date) {
    FUZZ_CHECK(!date.error().empty());
    return;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  FUZZ_CHECK(date->year >= 0 && date->year <= 9999);
  FUZZ_CHECK(date->month >= 1 && date->month <= 12);
  FUZZ_CHECK(date->day >= 1 && date->day <= kDays[date->month - 1] + (date->month == 2 && is_leap(date->year)));
  FUZZ_CHECK(date->hour >= 0 && date->hour <= 23);
  FUZZ_CHECK(date->minute >= 0 && date->minute <= 59);
  FUZZ_CHECK(date->second >= 0 && date->second <= 59);
  FUZZ_CHECK(date->nanosecond < 1'000'000'000u);
  FUZZ_CHECK(date->offset_minutes > -24 * 60 && date->offset_minutes < 24 * 60);
}

void check_base64(std::string_view text) {
  const auto bytes = updater::decode_base64_strict(text);
  if (!bytes) return;
  // Strict Base64 has one spelling per byte string: encoding gives the text back.
  FUZZ_CHECK(base64(*bytes) == text);
}

// The text as a key file and as a signature file, alone and inside the outer
// Base64 layer. Nobody holds the secret half of the key, so nothing verifies.
void check_minisign(std::string_view text) {
  static const auto key = updater::decode_minisign_public_key(kPublicKeyFile);
  static const std::string key_text = base64(kPublicKeyFile);
  FUZZ_CHECK(key.has_value());
  static constexpr std::uint8_t kData[] = {'i', 'n', 's', 't', 'a', 'l', 'l'};

  if (auto other = updater::decode_minisign_public_key(text)) {
    FUZZ_CHECK(other->algorithm[0] == 'E' && (other->algorithm[1] == 'd' || other->algorithm[1] == 'D'));
  }
  if (auto signature = updater::decode_minisign_signature(text)) {
    FUZZ_CHECK(!updater::verify_minisign_signature(*key, kData, *signature).has_value());
  }
  FUZZ_CHECK(!updater::verify_update_signature(kData, base64(text), key_text).has_value());
  FUZZ_CHECK(!updater::verify_update_signature(kData, text, key_text).has_value());
  FUZZ_CHECK(!updater::verify_update_signature(kData, base64(text), "").has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  check_version(text);
  check_date(text);
  check_base64(text);
  check_minisign(text);
  return 0;
}
