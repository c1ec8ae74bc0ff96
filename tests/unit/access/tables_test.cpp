// The stored access tables: they read, they are what expanding the capability
// through the manifests gives, and they have the shape the program relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "manifest/access_tables.h"
#include "manifest/permissions.h"

namespace tessaryn::manifest {
namespace {

// The tables are loaded once and shared by the tests. One test expands the capability through the
// manifests again and compares the result with the stored grants. Others pin the shape of those
// grants, the naming rule of the manifests and the expansion of single references. The last feeds
// small JSON texts to the readers and expects an error for each malformed one. The exact counts
// are meant to fail when the stored tables change, so they have to be updated together with them.
const AccessTables& tables() {
  static const AccessTables t = load_access_tables();
  return t;
}

// Order matters here, because the list is compared element by element with the windows of each
// grant.
const std::vector<std::string> kLabels = {
    "bodycam-hud",   "dispatch-hud",  "gps-hud",        "location-hud",       "main",      "mdt-device-overlay",
    "mini-mdt-overlay", "phone-overlay", "radio-overlay", "radio-presence-hud", "signal-hud"};
const std::set<std::string> kDoubled = {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
                                        "plugin:window|is_focused"};

TEST(AccessTables, StoredGrantsEqualTheExpandedCapability) {
  auto expanded = expand_capability(tables().manifests, tables().capability);
  ASSERT_TRUE(expanded) << expanded.error();
  // Equal sizes together with every stored key being found in the expansion mean that the two key
  // sets are the same.
  ASSERT_EQ(expanded->allowed.size(), tables().grants.allowed.size());
  for (const auto& [key, grants] : tables().grants.allowed) {
    // This stops the test before at(), which would throw on a missing key. Comparing key by key
    // names the one that differs, which the whole-table comparison below cannot do.
    ASSERT_TRUE(expanded->allowed.contains(key)) << key;
    EXPECT_EQ(expanded->allowed.at(key), grants) << key;
  }
  EXPECT_TRUE(*expanded == tables().grants);
}

TEST(AccessTables, GrantTableShape) {
  const fw::GrantTable& g = tables().grants;
  EXPECT_TRUE(g.denied.empty());
  EXPECT_TRUE(g.check_app_commands);
  ASSERT_EQ(g.allowed.size(), 139u);

  // The local context comes first, then the remote patterns in the capability's order. The index
  // check below depends on this order.
  std::vector<std::string> contexts = {"local"};
  for (const auto& url : tables().capability.remote_urls) contexts.push_back(url);
  ASSERT_EQ(contexts.size(), 7u);

  std::size_t app_keys = 0, grants = 0;
  for (const auto& [key, list] : g.allowed) {
    if (!key.starts_with("plugin:")) ++app_keys;
    const std::size_t copies = kDoubled.contains(key) ? 2 : 1;
    ASSERT_EQ(list.size(), 7 * copies) << key;
    grants += list.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const fw::CommandGrant& grant = list[i];
      const std::string context = grant.context.is_local() ? "local" : grant.context.pattern()->source();
      // A doubled key lists all seven contexts and then all seven again, so the remainder finds
      // the context in either round: grant 9 must have contexts[2], the second remote pattern.
      EXPECT_EQ(context, contexts[i % 7]) << key << " grant " << i;
      std::vector<std::string> labels;
      for (const auto& p : grant.windows) labels.push_back(p.source());
      EXPECT_EQ(labels, kLabels) << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
    }
  }
  EXPECT_EQ(app_keys, 35u);
  EXPECT_EQ(grants, 1001u);  // 139 x 7, and 7 more for each doubled key

  // The application's keys are exactly its two permissions' commands.
  std::set<std::string> app_commands;
  for (const auto& [id, p] : tables().manifests.at(std::string(APP_MANIFEST_KEY)).permissions) {
    // The set drops a command that both permissions name, so the count below is of distinct
    // commands.
    app_commands.insert(p.allowed_commands.begin(), p.allowed_commands.end());
  }
  EXPECT_EQ(app_commands.size(), 35u);
  // As the application keys counted above are also 35, finding all 35 commands in the table leaves
  // no room for an application key that no permission names.
  for (const auto& c : app_commands) EXPECT_TRUE(g.allowed.contains(c)) << c;
  // A command can have a manifest permission and still be refused: window set_size has one but is
  // not part of the grants.
  for (const char* refused : {"toggle_veskar_lens_overlay", "close_veskar_lens_overlay", "plugin:window|set_size",
                              "plugin:window|hide", "plugin:shell|execute", "plugin:deep-link|register",
                              "plugin:global-shortcut|register"}) {
    EXPECT_FALSE(g.allowed.contains(refused)) << refused;
  }
}

TEST(AccessTables, ManifestsFollowThePermissionRule) {
  const ManifestTable& m = tables().manifests;
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // The expected keys are in ascending byte order, in which the underscore comes before lower-case
  // letters, so the application's entry is first.
  EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                                            "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                            "deep-link", "global-shortcut", "shell", "updater"}));
  std::size_t permissions = 0;
  std::set<std::string> names;
  for (const auto& [key, manifest] : m) {
    // The application's manifest has no default set, and its permissions hold many commands each,
    // so the rule of one command per permission does not apply to it.
    if (key == APP_MANIFEST_KEY) {
      EXPECT_FALSE(manifest.default_set);
      continue;
    }
    ASSERT_TRUE(manifest.default_set) << key;
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_TRUE(manifest.named_sets.empty());
    for (const auto& [id, p] : manifest.permissions) {
      ++permissions;
      EXPECT_EQ(p.identifier, id);
      // An id without "allow-" is taken as a deny, and the name check below then fails it unless
      // it does start with "deny-". The lengths 6 and 5 used further down are those of the two
      // prefixes, cut off to look up the opposite permission.
      const bool allow = id.starts_with("allow-");
      const auto& commands = allow ? p.allowed_commands : p.denied_commands;
      // Exactly one command must be there before commands[0] is read below.
      ASSERT_EQ(commands.size(), 1u) << key << " " << id;
      EXPECT_TRUE((allow ? p.denied_commands : p.allowed_commands).empty()) << id;
      std::string expected = (allow ? "allow-" : "deny-") + commands[0];
      // Command names use underscores and ids use hyphens: set_size gives "allow-set_size" and
      // then "allow-set-size".
      std::replace(expected.begin(), expected.end(), '_', '-');
      EXPECT_EQ(id, expected);
      // Every command has both permissions.
      EXPECT_TRUE(manifest.permissions.contains((allow ? "deny-" : "allow-") + id.substr(allow ? 6 : 5)));
      if (allow) names.insert(commands[0]);
      EXPECT_FALSE(p.description || p.platforms || p.version || p.scope_allow || p.scope_deny);
    }
  }
  EXPECT_EQ(permissions, 362u);
  // The 362 permissions form 181 allow and deny pairs, but names holds 170, since a set keeps one
  // copy of a command name that occurs in several manifests.
  EXPECT_EQ(names.size(), 170u);
}

TEST(AccessTables, SetExpansion) {
  const ManifestTable& m = tables().manifests;
  auto core = expand_reference(m, APP_MANIFEST_KEY, "core:default");
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ(core->allowed.size(), 92u);
  EXPECT_TRUE(core->denied.empty());
  auto shortcuts = expand_reference(m, APP_MANIFEST_KEY, "global-shortcut:default");
  ASSERT_TRUE(shortcuts);
  // A set that grants nothing still expands successfully to empty lists, unlike an unknown
  // reference, which is an error.
  EXPECT_TRUE(shortcuts->allowed.empty());
  auto shell = expand_reference(m, APP_MANIFEST_KEY, "shell:default");
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->allowed, std::vector<std::string>{"plugin:shell|open"});
  // Splits at the last colon; a deny permission reaches the denied list.
  auto deny = expand_reference(m, APP_MANIFEST_KEY, "core:window:deny-set-size");
  ASSERT_TRUE(deny);
  EXPECT_EQ(deny->denied, std::vector<std::string>{"plugin:window|set_size"});
  // The key drops the "core:" prefix of a manifest name, and an application command stays bare,
  // without "plugin:" or a bar.
  EXPECT_EQ(command_key("core:resources", "close"), "plugin:resources|close");
  EXPECT_EQ(command_key("deep-link", "get_current"), "plugin:deep-link|get_current");
  EXPECT_EQ(command_key(APP_MANIFEST_KEY, "restart_app"), "restart_app");
  // The faults differ: "core" exists but lacks that permission, "window" is no manifest without
  // its "core:" prefix, "core:window" has no such permission, and the last has no colon at all.
  for (const char* missing : {"core:allow-close", "window:default", "core:window:allow-nothing", "nope"}) {
    EXPECT_FALSE(expand_reference(m, APP_MANIFEST_KEY, missing)) << missing;
  }
}

TEST(AccessTables, ReadersReportFaults) {
  // The faults go from broken JSON to an unknown field, a value of the wrong type, and text that
  // is valid JSON but holds a URL pattern or label glob that does not parse.
  EXPECT_FALSE(parse_manifests("{"));
  EXPECT_FALSE(parse_manifests(R"({"m": {"permissions": {}, "named_sets": {}, "extra": 1}})"));
  EXPECT_FALSE(parse_manifests(R"({"m": {"permissions": {"p": {"identifier": 1, "allowed_commands": [],
                                   "denied_commands": []}}, "named_sets": {}}})"));
  EXPECT_FALSE(parse_capability(R"({"identifier": "c", "windows": "main", "permissions": []})"));
  EXPECT_FALSE(parse_grant_table(R"({"allowed": {"k": [{"context": {"remote": "https://a.test/:id"},
                                     "windows": ["main"]}]}, "denied": {}, "check_app_commands": true})"));
  EXPECT_FALSE(parse_grant_table(R"({"allowed": {"k": [{"context": "local", "windows": ["[main"]}]},
                                     "denied": {}, "check_app_commands": true})"));
  EXPECT_FALSE(parse_grant_table(R"({"allowed": {"k": [{"context": "remote", "windows": []}]},
                                     "denied": {}, "check_app_commands": true})"));
  // This differs from the rejected "[main" text in its label and its switch. It also shows that a
  // grant may leave out its webviews.
  auto ok = parse_grant_table(R"({"allowed": {"k": [{"context": "local", "windows": ["main"]}]},
                                  "denied": {}, "check_app_commands": false})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->check_app_commands);
}

}  // namespace
}  // namespace tessaryn::manifest
