/*
 * Turns the update endpoint's JSON answer into a RemoteRelease and picks the download entry for
 * this installation. Reading has two stages: values are collected into Fields through read_field,
 * from an object or a positional array, and read_remote_release then checks them together and
 * decides between one top-level entry and a platforms map. Choosing starts from the package
 * marker, which yields a bundle type; that yields candidate keys, and the first key with an entry
 * wins. Reading stops at the first fault, so the order of the checks decides which message the
 * caller sees.
 */
#include "integrations/updater/release_manifest.h"

#include <fmt/format.h>

#include "base/json.h"

namespace tessaryn::updater {

// The package kind is written into this marker by packaging; this build is a
// Windows Installer package.
extern const char PACKAGE_MARKER[];
// A const object at namespace scope has internal linkage by default; the extern declaration above
// is what gives this one external linkage.
const char PACKAGE_MARKER[] = "TESSARYN_PACKAGE_FORMAT:MSI";

namespace {

using Json = nlohmann::json;

std::string describe(const Json& value) { return base::describe_json_value(value, "unit value"); }

std::unexpected<std::string> invalid_type(const Json& value, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

std::expected<base::Url, std::string> read_url(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string representing an URL");
  const auto& text = value.get_ref<const std::string&>();
  auto url = base::Url::parse(text);
  if (!url) return std::unexpected(url.error() + ": " + debug_quote(text));
  return *std::move(url);
}

// A text that may also be null (absent).
std::expected<std::optional<std::string>, std::string> read_optional_text(const Json& value) {
  // Null is a success holding an empty optional, so the outer expected reports failure and the
  // inner optional reports absence.
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return invalid_type(value, "a string");
  return std::optional<std::string>(value.get<std::string>());
}

// Accepts an entry as [url, signature] or as an object with those two keys. Both forms fill the
// same two optionals, and each branch returns an error unless both end up set, which the
// dereferences at the end rely on.
std::expected<ReleaseManifestPlatform, std::string> read_entry(const Json& value) {
  std::optional<base::Url> url;
  std::optional<std::string> signature;
  if (value.is_array()) {
    if (value.size() >= 1) {
      auto u = read_url(value[0]);
      if (!u) return std::unexpected(u.error());
      url = std::move(*u);
    }
    if (value.size() >= 2) {
      if (!value[1].is_string()) return invalid_type(value[1], "a string");
      signature = value[1].get<std::string>();
    }
    // The length is checked after the elements, so a wrong type wins over a wrong count: [5]
    // reports the invalid type of 5, while [] reports "invalid length 0".
    if (value.size() < 2)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct ReleaseManifestPlatform with 2 elements", value.size()));
    if (value.size() > 2)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  } else if (value.is_object()) {
    // Keys other than these two are ignored. As "signature" sorts before "url", a bad signature is
    // reported first when both values are bad, yet when both are missing the message names `url`.
    for (const auto& [key, member] : value.items()) {  // ascending key order
      if (key == "signature") {
        if (!member.is_string()) return invalid_type(member, "a string");
        signature = member.get<std::string>();
      } else if (key == "url") {
        auto u = read_url(member);
        if (!u) return std::unexpected(u.error());
        url = std::move(*u);
      }
    }
    if (!url) return std::unexpected("missing field `url`");
    if (!signature) return std::unexpected("missing field `signature`");
  } else {
    return invalid_type(value, "struct ReleaseManifestPlatform");
  }
  return ReleaseManifestPlatform{*std::move(url), *std::move(signature)};
}

// Holds the values between the two reading stages. An unset member means the field was absent or
// null; version is the exception, since null is an invalid type for it.
struct Fields {
  std::optional<Version> version;
  std::optional<std::string> notes, pub_date, signature;
  std::optional<std::unordered_map<std::string, ReleaseManifestPlatform>> platforms;
  std::optional<base::Url> url;
};

enum class Field { Version, Notes, PubDate, Platforms, Url, Signature };

// Reads one value into its slot in f, whichever form the manifest has. On failure the slot is left
// as it was and the message is returned.
std::expected<void, std::string> read_field(Fields& f, Field field, const Json& value) {
  switch (field) {
    case Field::Version: {
      auto v = parse_release_version(value);
      if (!v) return std::unexpected(v.error());
      f.version = std::move(*v);
      return {};
    }
    case Field::Notes:
    case Field::PubDate:
    case Field::Signature: {
      auto text = read_optional_text(value);
      if (!text) return std::unexpected(text.error());
      (field == Field::Notes ? f.notes : field == Field::PubDate ? f.pub_date : f.signature) = std::move(*text);
      return {};
    }
    case Field::Platforms: {
      // Null leaves platforms unset, so the release is read as dynamic. An empty object does set
      // it, which gives a static release in which no key is found.
      if (value.is_null()) return {};
      if (!value.is_object()) return invalid_type(value, "a map");
      std::unordered_map<std::string, ReleaseManifestPlatform> map;
      for (const auto& [key, entry] : value.items()) {
        // One malformed entry rejects the whole manifest, even if it belongs to a platform this
        // installation would not choose.
        auto read = read_entry(entry);
        if (!read) return std::unexpected(read.error());
        map.insert_or_assign(key, std::move(*read));
      }
      f.platforms = std::move(map);
      return {};
    }
    case Field::Url: {
      if (value.is_null()) return {};
      auto u = read_url(value);
      if (!u) return std::unexpected(u.error());
      f.url = std::move(*u);
      return {};
    }
  }
  return {};
}

}  // namespace

std::expected<Version, std::string> parse_release_version(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  // The view points into the JSON string, so no copy is made to drop the prefix. "vv1.2.3" is
  // parsed as "1.2.3"; "V1.2.3" keeps its capital and is rejected; "v" alone leaves an empty text,
  // which parse_version refuses.
  std::string_view text = value.get_ref<const std::string&>();
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return parse_version(text);
}

std::expected<RemoteRelease, std::string> read_remote_release(const Json& value) {
  Fields f;
  if (value.is_array()) {
    // This order is the positional format itself: moving an entry changes which array element is
    // taken for which field.
    static constexpr Field kOrder[] = {Field::Version, Field::Notes, Field::PubDate,
                                       Field::Platforms, Field::Url, Field::Signature};
    for (std::size_t i = 0; i < 6 && i < value.size(); ++i)
      if (auto r = read_field(f, kOrder[i], value[i]); !r) return std::unexpected(r.error());
    if (value.size() < 6)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct InnerRemoteRelease with 6 elements", value.size()));
    if (value.size() > 6)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {  // ascending key order
      std::optional<Field> field;
      if (key == "name" || key == "version") {
        // "name" and "version" fill the same slot, and "name" sorts first. A manifest with both
        // therefore fails when "version" is reached, even if the two values agree.
        if (f.version) return std::unexpected("duplicate field `version`");
        field = Field::Version;
      } else if (key == "notes") {
        field = Field::Notes;
      } else if (key == "pub_date") {
        field = Field::PubDate;
      } else if (key == "platforms") {
        field = Field::Platforms;
      } else if (key == "url") {
        field = Field::Url;
      } else if (key == "signature") {
        field = Field::Signature;
      }
      if (field)
        if (auto r = read_field(f, *field, member); !r) return std::unexpected(r.error());
    }
    // The array form needs no such check, because a successful read of its first element always
    // sets the version. After this branch f.version is set on every path that goes on.
    if (!f.version) return std::unexpected("missing field `version`");
  } else {
    return invalid_type(value, "struct InnerRemoteRelease");
  }

  RemoteRelease release;
  release.version = *std::move(f.version);
  release.notes = std::move(f.notes);
  // The date is parsed only once the fields are complete, so a missing version is reported before
  // a bad date, and a bad date before a missing `url`.
  if (f.pub_date) {
    auto date = parse_rfc3339(*f.pub_date);
    if (!date) return std::unexpected("invalid value for `pub_date`: " + date.error());
    release.pub_date = *date;
  }
  // A platforms map takes precedence: top-level url and signature values are then dropped, though
  // they had to be well formed to get this far. Without a map both are required.
  if (f.platforms) {
    release.is_static = true;
    release.platforms = std::move(*f.platforms);
  } else {
    if (!f.url) return std::unexpected("the `url` field was not set on the updater response");
    if (!f.signature) return std::unexpected("the `signature` field was not set on the updater response");
    release.dynamic = ReleaseManifestPlatform{*std::move(f.url), *std::move(f.signature)};
  }
  return release;
}

// The texts serve as the suffix of platform keys and as the bundle_type value in endpoint
// templates, so changing one changes what has to be published.
std::string_view bundle_type_text(BundleType type) {
  switch (type) {
    case BundleType::Deb: return "deb";
    case BundleType::Rpm: return "rpm";
    case BundleType::AppImage: return "appimage";
    case BundleType::Msi: return "msi";
    case BundleType::Nsis: return "nsis";
  }
  return {};
}

std::optional<BundleType> bundle_type_from_marker(std::string_view marker) {
  static constexpr std::pair<std::string_view, BundleType> kCodes[] = {
      {"DEB", BundleType::Deb}, {"RPM", BundleType::Rpm}, {"APP", BundleType::AppImage},
      {"MSI", BundleType::Msi}, {"NSS", BundleType::Nsis}};
  // The exact length, 24 + 3 = 27, is tested first, so a longer code such as "MSIX" is refused
  // instead of being matched by its first three letters.
  if (marker.size() != kPackageMarkerPrefix.size() + 3 || !marker.starts_with(kPackageMarkerPrefix)) return {};
  for (const auto& [code, type] : kCodes)
    if (marker.substr(kPackageMarkerPrefix.size()) == code) return type;
  return {};
}

std::optional<BundleType> installation_bundle_type() {
  // Read through a volatile pointer so a packaging step may patch the bytes.
  const volatile char* p = PACKAGE_MARKER;
  std::string marker;
  // Copying ends at the terminating zero. The marker as built gives 27 characters ending in "MSI",
  // hence BundleType::Msi.
  for (std::size_t i = 0; p[i] != '\0' && i < 64; ++i) marker += p[i];
  return bundle_type_from_marker(marker);
}

namespace {

// For a dynamic release the key is ignored and its single entry answers for every key. The pointer
// refers into release, so it must not outlive it or be kept across changes to the platforms map.
const ReleaseManifestPlatform* entry_for(const RemoteRelease& release, std::string_view key) {
  if (!release.is_static) return release.dynamic ? &*release.dynamic : nullptr;
  auto it = release.platforms.find(std::string(key));
  return it == release.platforms.end() ? nullptr : &it->second;
}

}  // namespace

std::expected<std::string_view, UpdaterError> release_download_url(const RemoteRelease& release, std::string_view key) {
  const auto* entry = entry_for(release, key);
  if (!entry) return std::unexpected(UpdaterError::with_text(UpdaterErrorKind::TargetNotFound, std::string(key)));
  return std::string_view(entry->url.href());
}

// The returned view refers to the string stored in release and is valid only as long as that entry
// is.
std::expected<std::string_view, UpdaterError> release_signature(const RemoteRelease& release, std::string_view key) {
  const auto* entry = entry_for(release, key);
  if (!entry) return std::unexpected(UpdaterError::with_text(UpdaterErrorKind::TargetNotFound, std::string(key)));
  return std::string_view(entry->signature);
}

// The most specific key comes first. For Msi the list is "windows-x86_64-msi", then
// "windows-x86_64"; without a bundle type only the second remains.
std::vector<std::string> platform_candidates(std::optional<BundleType> bundle) {
  const std::string base = "windows-x86_64";
  std::vector<std::string> keys;
  if (bundle) keys.push_back(base + "-" + std::string(bundle_type_text(*bundle)));
  keys.push_back(base);
  return keys;
}

std::expected<std::pair<base::Url, std::string>, UpdaterError> select_release_platform(
    const RemoteRelease& release, std::optional<std::string_view> target, std::optional<BundleType> bundle) {
  // Returns copies of the URL and signature, so the result does not depend on release staying
  // alive.
  auto pick = [&](std::string_view key) -> std::expected<std::pair<base::Url, std::string>, UpdaterError> {
    if (auto url = release_download_url(release, key); !url) return std::unexpected(url.error());
    auto signature = release_signature(release, key);
    if (!signature) return std::unexpected(signature.error());
    return std::pair{entry_for(release, key)->url, std::string(*signature)};
  };
  // An explicit target is tried alone, with no fallback to the candidates.
  if (target) return pick(*target);
  auto candidates = platform_candidates(bundle);
  for (const auto& key : candidates)
    if (auto found = pick(key)) return found;
  // Errors for single candidates are dropped in the loop; this one carries the whole list of keys
  // that were tried.
  return std::unexpected(UpdaterError::targets_not_found(std::move(candidates)));
}

}  // namespace tessaryn::updater
