// The release manifest the update endpoint serves: reading it into a release
// record and choosing this installation's download entry.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "integrations/updater/rfc3339.h"
#include "integrations/updater/semver.h"
#include "integrations/updater/updater_error.h"

namespace tessaryn::updater {

struct ReleaseManifestPlatform {
  base::Url url;
  std::string signature;
};

struct RemoteRelease {
  Version version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // Dynamic: one entry from the top-level url and signature. Static: the
  // platforms map.
  bool is_static = false;
  std::optional<ReleaseManifestPlatform> dynamic;
  std::unordered_map<std::string, ReleaseManifestPlatform> platforms;
};

// The whole JSON answer to a release record; the error is the reader's
// message (the check wraps it as Serialization).
std::expected<RemoteRelease, std::string> read_remote_release(const nlohmann::json& value);
// The value of `version` or `name`: leading lower-case "v"s dropped, then a
// semantic version.
std::expected<Version, std::string> parse_release_version(const nlohmann::json& value);

enum class BundleType { Deb, Rpm, AppImage, Msi, Nsis };
std::string_view bundle_type_text(BundleType type);
// The package kind named by a 27-character marker: a fixed prefix and a
// three-letter code.
std::optional<BundleType> bundle_type_from_marker(std::string_view marker);
// The package kind of the running installation, read from the marker built
// into the program.
std::optional<BundleType> installation_bundle_type();
// The marker's fixed prefix (24 characters).
inline constexpr std::string_view kPackageMarkerPrefix = "TESSARYN_PACKAGE_FORMAT:";

std::expected<std::string_view, UpdaterError> release_download_url(const RemoteRelease& release, std::string_view key);
std::expected<std::string_view, UpdaterError> release_signature(const RemoteRelease& release, std::string_view key);

// The platform keys tried for a bundle type, in order.
std::vector<std::string> platform_candidates(std::optional<BundleType> bundle);
// The (download URL, signature) pair for `target` when given, else for the
// first candidate key that has an entry.
std::expected<std::pair<base::Url, std::string>, UpdaterError> select_release_platform(
    const RemoteRelease& release, std::optional<std::string_view> target, std::optional<BundleType> bundle);

}  // namespace tessaryn::updater
