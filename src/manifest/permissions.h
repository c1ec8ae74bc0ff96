// Permission manifests, the capability, and the expansion of the capability
// through the manifests into the resolved grant table.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/access/grant_table.h"

namespace tessaryn::manifest {

// The key of the application's own manifest; its commands are invoked by bare name.
inline constexpr std::string_view APP_MANIFEST_KEY = "__app-acl__";

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::string> description;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
  friend bool operator==(const Permission&, const Permission&) = default;
};

// Members: "id" names a permission of the same manifest; "key:id" a permission
// or set of manifest "key", split at the last colon ("core:path:default").
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
  friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> named_sets;
  std::optional<nlohmann::json> scope_schema;
  friend bool operator==(const PermissionManifest&, const PermissionManifest&) = default;
};

// Ordered by the bytes of the key ("__app-acl__" < "core" < "core:app").
using ManifestTable = std::map<std::string, PermissionManifest>;

// What the program grants: these permissions, to these window labels, in the
// local context (when `local`) and at these remote URL patterns.
struct Capability {
  std::string identifier;
  std::string description;
  bool local = false;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

// Parsers of the stored forms. Errors name the offending member.
std::expected<ManifestTable, std::string> parse_manifests(std::string_view json_text);
std::expected<Capability, std::string> parse_capability(std::string_view json_text);
std::expected<fw::GrantTable, std::string> parse_grant_table(std::string_view json_text);

// The page's key for a command of a manifest: the bare name for the
// application's manifest, "plugin:" + namespace + "|" + command otherwise (the
// namespace of "core:window" is "window").
std::string command_key(std::string_view manifest_key, std::string_view command);

// The commands a permission reference reaches (sets expanded through their
// members), each once, in the order first reached. `from` is the manifest that
// holds the reference, for bare identifiers.
struct ExpandedCommands {
  std::vector<std::string> allowed;  // command keys
  std::vector<std::string> denied;
};
std::expected<ExpandedCommands, std::string> expand_reference(const ManifestTable& manifests, std::string_view from,
                                                              std::string_view reference);

// Resolves the capability: every command a permission of it reaches gets one
// grant per context (local first, then the URL patterns in order), each with
// the capability's labels. A command reached by two permissions holds both
// permissions' grants.
std::expected<fw::GrantTable, std::string> expand_capability(const ManifestTable& manifests,
                                                             const Capability& capability);

}  // namespace tessaryn::manifest
