// Reading a release manifest from an arbitrary body and choosing a download;
// the value is then copied and printed as the page's check answer is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/url.h"
#include "fuzz_check.h"
#include "integrations/updater/release_manifest.h"
#include "integrations/updater/update_check.h"

namespace {

namespace updater = tessaryn::updater;

// Tries one combination of target and bundle; either may be absent. Finding no download is
// acceptable, so only a returned choice is checked.
void check_choice(const updater::RemoteRelease& release, std::optional<std::string_view> target,
                  std::optional<updater::BundleType> bundle) {
  const auto chosen = updater::select_release_platform(release, target, bundle);
  if (!chosen) return;
  // The chosen URL must be stable: parsing its text again gives the same text.
  const auto again = tessaryn::base::Url::parse(chosen->first.href());
  FUZZ_CHECK(again.has_value() && again->href() == chosen->first.href());
  // For a static release, a named target must yield exactly the URL and signature stored under
  // that key, not those of another entry.
  if (target && release.is_static) {
    const auto entry = release.platforms.find(std::string(*target));
    FUZZ_CHECK(entry != release.platforms.end());
    FUZZ_CHECK(entry->second.url == chosen->first && entry->second.signature == chosen->second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = updater::parse_manifest_body(tessaryn::fuzz::as_text(data, size));
  if (!json) {
    FUZZ_CHECK(!json.error().empty());
    return 0;
  }
  (void)updater::parse_release_version(*json);
  // This has to run before *json is moved from below.
  const auto release = updater::read_remote_release(*json);
  {
    // Copied and printed as the page gets it; the text reads back as the same value.
    const tessaryn::base::Json original = *json;
    // The move gives up *json, which is why the comparison uses the copy taken before it.
    const std::string text = updater::raw_json_for_page(std::move(*json)).dump();
    const auto again = tessaryn::base::parse_json_strict(text);
    FUZZ_CHECK(again.has_value() && *again == original);
  }
  // A failed read is handled only now, so JSON that is no usable release still goes through the
  // copy and print check.
  if (!release) {
    FUZZ_CHECK(!release.error().empty());
    return 0;
  }
  // Exactly one form holds: a static release has no dynamic part, and a non-static one must have
  // it.
  FUZZ_CHECK(release->is_static != release->dynamic.has_value());
  for (const auto& [key, platform] : release->platforms) {
    // Lookups by a key taken from the map itself must succeed and agree with the stored entry.
    const auto url = updater::release_download_url(*release, key);
    const auto signature = updater::release_signature(*release, key);
    FUZZ_CHECK(url.has_value() && *url == platform.url.href());
    FUZZ_CHECK(signature.has_value() && *signature == platform.signature);
    check_choice(*release, key, std::nullopt);
  }
  // With no target given, each bundle type is tried alone, and after the loop the call is made
  // with neither.
  for (auto bundle : {updater::BundleType::Deb, updater::BundleType::Rpm, updater::BundleType::AppImage,
                      updater::BundleType::Msi, updater::BundleType::Nsis}) {
    check_choice(*release, std::nullopt, bundle);
  }
  check_choice(*release, std::nullopt, std::nullopt);
  return 0;
}
