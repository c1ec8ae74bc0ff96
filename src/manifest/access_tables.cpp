/*
 * Parses the access tables' JSON texts built into the program and turns any parse error into a
 * fatal one, so a broken table yields an exception and never a partial set of permissions.
 * load_access_tables does the reading, with or_fatal unwrapping each result, and
 * build_access_authority runs it and keeps the grant table alone. access_hosts is independent of
 * them and serves host names from the build settings.
 */
#include "manifest/access_tables.h"

#include <string_view>
#include <utility>

#include <tessaryn_settings.h>

#include "framework/error.h"
#include "manifest/embedded_data.h"

namespace tessaryn::manifest {
namespace {

template <class T>
T or_fatal(std::expected<T, std::string> value, std::string_view what) {
  if (!value) throw fw::FatalError{"failed to read the built-in " + std::string(what) + ": " + value.error()};
  return std::move(*value);
}

}  // namespace

AccessTables load_access_tables() {
  using data::text;
  AccessTables tables;
  tables.manifests = or_fatal(parse_manifests(text(data::app_manifest_json, data::app_manifest_json_size)),
                              "application permissions");
  auto framework = or_fatal(
      parse_manifests(text(data::framework_manifests_json, data::framework_manifests_json_size)),
      "framework permissions");
  for (auto& [key, m] : framework) {
    // Both sources share one table. A key present in both would leave the application's entry in
    // place without notice, so a failed emplace is fatal.
    if (!tables.manifests.emplace(key, std::move(m)).second) {
      throw fw::FatalError{"failed to read the built-in framework permissions: manifest \"" + key + "\" repeats"};
    }
  }
  tables.capability =
      or_fatal(parse_capability(text(data::capability_json, data::capability_json_size)), "capability");
  tables.grants =
      or_fatal(parse_grant_table(text(data::grant_table_json, data::grant_table_json_size)), "access grants");
  return tables;
}

std::shared_ptr<const fw::AccessAuthority> build_access_authority() {
  // The manifests and the capability are parsed as well, so an error in either also throws here
  // although only the grants are kept.
  return std::make_shared<const fw::GrantTableAuthority>(load_access_tables().grants);
}

const AccessHosts& access_hosts() {
  static const AccessHosts hosts{std::string(settings::kDevHost), std::string(settings::kProductionHost),
                                 std::string(settings::kCanaryHost), std::string(settings::kSecondDomain)};
  return hosts;
}

}  // namespace tessaryn::manifest
