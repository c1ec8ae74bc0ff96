/*
 * Reads the stored permission JSON strictly and expands a capability into the commands it grants.
 * The readers throw a ReadError naming the offending member, and each public function that can
 * fail runs its body inside reading(), which turns that exception into the error of a
 * std::expected. A grant table can come about in two ways: parse_grant_table reads a resolved one,
 * while expand_capability computes one from the manifests. Both build their grants through
 * GrantParts, and expansion follows references from set to set until it reaches permissions.
 */
#include "manifest/permissions.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <set>
#include <utility>

namespace tessaryn::manifest {
namespace {

using nlohmann::json;

// Errors while reading the stored JSON carry the path of the member.
struct ReadError {
  // The finished message, path included; reading() passes it on unchanged.
  std::string text;
};
// Being noreturn, it lets callers use a value straight after the check that guards it.
[[noreturn]] void bad(const std::string& where, std::string_view what) {
  throw ReadError{where + ": " + std::string(what)};
}

// Lists the members that may appear, not those that must; required ones are enforced by member().
// It also rejects non-objects, so callers can use contains() and operator[] afterwards.
void only_keys(const json& obj, const std::string& where, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) bad(where, "expected an object");
  for (const auto& [k, v] : obj.items()) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) bad(where, "unknown member \"" + k + "\"");
  }
}

// The reference points into obj, so the parsed document must outlive it. A member that is present
// but null is returned like any other and then fails the caller's type check.
const json& member(const json& obj, const std::string& where, std::string_view key) {
  const auto it = obj.find(key);
  if (it == obj.end()) bad(where, "missing member \"" + std::string(key) + "\"");
  return *it;
}

std::string text(const json& v, const std::string& where) {
  if (!v.is_string()) bad(where, "expected a string");
  return v.get<std::string>();
}

// An element of the wrong type is reported under the array's path, without its index.
std::vector<std::string> texts(const json& v, const std::string& where) {
  if (!v.is_array()) bad(where, "expected an array of strings");
  std::vector<std::string> out;
  for (const auto& item : v) out.push_back(text(item, where));
  return out;
}

bool flag(const json& v, const std::string& where) {
  if (!v.is_boolean()) bad(where, "expected a boolean");
  return v.get<bool>();
}

json parse_json(std::string_view json_text) {
  try {
    return json::parse(json_text);
  } catch (const json::parse_error& e) {
    // Syntax errors carry the library's own message, since no member path exists yet.
    throw ReadError{e.what()};
  }
}

// The result type follows from what f returns. Only ReadError is caught, so any other exception,
// such as a failed allocation, still reaches the caller.
template <class F>
auto reading(F&& f) -> std::expected<decltype(f()), std::string> {
  try {
    return f();
  } catch (const ReadError& e) {
    return std::unexpected(e.text);
  }
}

Permission read_permission(const json& v, const std::string& where) {
  only_keys(v, where,
            {"identifier", "allowed_commands", "denied_commands", "description", "scope_allow", "scope_deny",
             "platforms", "version"});
  Permission p;
  p.identifier = text(member(v, where, "identifier"), where + ".identifier");
  p.allowed_commands = texts(member(v, where, "allowed_commands"), where + ".allowed_commands");
  p.denied_commands = texts(member(v, where, "denied_commands"), where + ".denied_commands");
  if (v.contains("description")) p.description = text(v["description"], where + ".description");
  // Pairing each key with a pointer to its field lets one body read both scopes. A missing key
  // leaves the optional empty, while [] stores an empty vector, so the two cases stay distinct.
  for (auto [key, field] : {std::pair{"scope_allow", &p.scope_allow}, std::pair{"scope_deny", &p.scope_deny}}) {
    if (!v.contains(key)) continue;
    if (!v[key].is_array()) bad(where + "." + key, "expected an array");
    *field = v[key].get<std::vector<json>>();
  }
  if (v.contains("platforms")) p.platforms = texts(v["platforms"], where + ".platforms");
  if (v.contains("version")) {
    // The parser stores 3 as unsigned, -3 as signed and 3.0 as floating point, so the type test
    // rejects the last two and zero needs its own test.
    if (!v["version"].is_number_unsigned() || v["version"].get<std::uint64_t>() == 0) {
      bad(where + ".version", "expected a positive integer");
    }
    p.version = v["version"].get<std::uint64_t>();
  }
  return p;
}

PermissionSet read_set(const json& v, const std::string& where) {
  only_keys(v, where, {"identifier", "description", "members"});
  return PermissionSet{text(member(v, where, "identifier"), where + ".identifier"),
                       text(member(v, where, "description"), where + ".description"),
                       texts(member(v, where, "members"), where + ".members")};
}

PermissionManifest read_manifest(const json& v, const std::string& where) {
  only_keys(v, where, {"default_set", "permissions", "named_sets", "scope_schema"});
  PermissionManifest m;
  if (v.contains("default_set")) m.default_set = read_set(v["default_set"], where + ".default_set");
  const json& perms = member(v, where, "permissions");
  if (!perms.is_object()) bad(where + ".permissions", "expected an object");
  // The object's key becomes the map key, and expansion looks permissions up by it, not by the
  // identifier member inside. Keys are unique in a parsed object, so emplace drops nothing.
  for (const auto& [id, p] : perms.items()) m.permissions.emplace(id, read_permission(p, where + "." + id));
  const json& sets = member(v, where, "named_sets");
  if (!sets.is_object()) bad(where + ".named_sets", "expected an object");
  for (const auto& [id, s] : sets.items()) m.named_sets.emplace(id, read_set(s, where + "." + id));
  if (v.contains("scope_schema")) m.scope_schema = v["scope_schema"];
  return m;
}

// The grants of a table name the same few label lists and contexts: each is
// compiled once and shared by every grant that names it.
class GrantParts {
 public:
  // The cache key is the whole list in its given order, so the same labels in another order are
  // compiled separately. A bad pattern throws before anything is cached.
  fw::LabelSet labels(const std::vector<std::string>& texts, const std::string& where) {
    if (const auto it = labels_.find(texts); it != labels_.end()) return it->second;
    std::vector<fw::LabelPattern> patterns;
    patterns.reserve(texts.size());
    for (const std::string& label : texts) {
      auto pattern = fw::LabelPattern::parse(label);
      if (!pattern) bad(where, "label pattern \"" + label + "\": " + pattern.error());
      patterns.push_back(std::move(*pattern));
    }
    return labels_.emplace(texts, fw::LabelSet(std::move(patterns))).first->second;
  }

  fw::GrantContext remote(const std::string& pattern_text, const std::string& where) {
    if (const auto it = remotes_.find(pattern_text); it != remotes_.end()) return it->second;
    auto pattern = fw::UrlPattern::parse_remote(pattern_text);
    if (!pattern) bad(where, pattern.error());
    // The compiled pattern sits behind a shared pointer to const, so contexts copied from the
    // cache can refer to one pattern.
    auto context = fw::GrantContext::remote(std::make_shared<const fw::UrlPattern>(std::move(*pattern)));
    return remotes_.emplace(pattern_text, std::move(context)).first->second;
  }

  fw::CommandGrant grant(fw::GrantContext context, const std::vector<std::string>& windows,
                         const std::vector<std::string>& webviews, const std::string& where) {
    return fw::CommandGrant{std::move(context), labels(windows, where), labels(webviews, where)};
  }

 private:
  std::map<std::vector<std::string>, fw::LabelSet> labels_;
  std::map<std::string, fw::GrantContext> remotes_;
};

// Reads one map of command keys to grants. The GrantParts cache lives for this call, so the
// allowed and the denied map each compile their own patterns.
fw::GrantMap read_grants(const json& v, const std::string& where) {
  if (!v.is_object()) bad(where, "expected an object");
  fw::GrantMap out;
  GrantParts parts;
  for (const auto& [key, list] : v.items()) {
    const std::string at = where + "." + key;
    if (!list.is_array()) bad(at, "expected an array of grants");
    std::vector<fw::CommandGrant> grants;
    grants.reserve(list.size());
    for (const json& g : list) {
      only_keys(g, at, {"context", "windows", "webviews"});
      const json& ctx = member(g, at, "context");
      // Starts as local and is replaced if the member is an object. Otherwise the member must be
      // the string "local": text() rejects null or a number, and the comparison rejects other
      // words.
      fw::GrantContext context = fw::GrantContext::local();
      if (ctx.is_object()) {
        only_keys(ctx, at + ".context", {"remote"});
        context = parts.remote(text(member(ctx, at + ".context", "remote"), at + ".context"), at + ".context");
      } else if (text(ctx, at + ".context") != "local") {
        bad(at + ".context", "expected \"local\" or {\"remote\": pattern}");
      }
      const auto windows = texts(member(g, at, "windows"), at + ".windows");
      // windows is required, but a missing webviews counts as an empty list.
      const auto webviews = g.contains("webviews") ? texts(g["webviews"], at + ".webviews") : std::vector<std::string>{};
      grants.push_back(parts.grant(std::move(context), windows, webviews, at));
    }
    out.emplace(key, std::move(grants));
  }
  return out;
}

}  // namespace

std::expected<ManifestTable, std::string> parse_manifests(std::string_view json_text) {
  return reading([&] {
    const json doc = parse_json(json_text);
    if (!doc.is_object()) bad("manifests", "expected an object");
    ManifestTable out;
    // The manifest key starts the error path, giving messages such as
    // "core.default_set.identifier: expected a string".
    for (const auto& [key, m] : doc.items()) out.emplace(key, read_manifest(m, key));
    return out;
  });
}

std::expected<Capability, std::string> parse_capability(std::string_view json_text) {
  return reading([&] {
    const json doc = parse_json(json_text);
    const std::string where = "capability";
    only_keys(doc, where, {"identifier", "description", "local", "windows", "webviews", "remote", "permissions"});
    Capability c;
    c.identifier = text(member(doc, where, "identifier"), where + ".identifier");
    if (doc.contains("description")) c.description = text(doc["description"], where + ".description");
    // A missing member means false; a present one must be a boolean.
    c.local = doc.contains("local") && flag(doc["local"], where + ".local");
    c.windows = texts(member(doc, where, "windows"), where + ".windows");
    if (doc.contains("webviews")) c.webviews = texts(doc["webviews"], where + ".webviews");
    if (doc.contains("remote")) {
      only_keys(doc["remote"], where + ".remote", {"urls"});
      c.remote_urls = texts(member(doc["remote"], where + ".remote", "urls"), where + ".remote.urls");
    }
    c.permissions = texts(member(doc, where, "permissions"), where + ".permissions");
    return c;
  });
}

std::expected<fw::GrantTable, std::string> parse_grant_table(std::string_view json_text) {
  return reading([&] {
    const json doc = parse_json(json_text);
    const std::string where = "grants";
    only_keys(doc, where, {"allowed", "denied", "check_app_commands"});
    fw::GrantTable table;
    // Paths here begin with "allowed" or "denied", without the "grants" prefix the other messages
    // of this function have.
    table.allowed = read_grants(member(doc, where, "allowed"), "allowed");
    table.denied = read_grants(member(doc, where, "denied"), "denied");
    table.check_app_commands = flag(member(doc, where, "check_app_commands"), where + ".check_app_commands");
    return table;
  });
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == APP_MANIFEST_KEY) return std::string(command);
  constexpr std::string_view core = "core:";
  // One leading "core:" is removed: "core:window" with "close" gives "plugin:window|close". A
  // plain "core" lacks the colon and stays whole, as does "shell".
  const std::string_view ns = manifest_key.starts_with(core) ? manifest_key.substr(core.size()) : manifest_key;
  std::string key(fw::kPluginKeyPrefix);
  key += ns;
  key += '|';
  key += command;
  return key;
}

namespace {

// A linear search instead of a set, because the list must keep the order in which commands were
// first reached.
void add_once(std::vector<std::string>& list, std::string key) {
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(std::move(key));
}

// Adds the commands behind one reference to out, calling itself for each member of a set. from
// supplies the manifest when the reference has no colon.
void expand_into(const ManifestTable& manifests, std::string_view from, std::string_view reference,
                 ExpandedCommands& out, std::set<std::string>& visiting) {
  std::string manifest_key(from);
  std::string id(reference);
  // Splitting at the last colon turns "core:path:default" into manifest "core:path" and id
  // "default".
  if (const auto colon = reference.rfind(':'); colon != std::string_view::npos) {
    manifest_key = std::string(reference.substr(0, colon));
    id = std::string(reference.substr(colon + 1));
  }
  const std::string where = "permission \"" + std::string(reference) + "\"";
  const auto m = manifests.find(manifest_key);
  if (m == manifests.end()) bad(where, "no manifest \"" + manifest_key + "\"");
  const PermissionManifest& manifest = m->second;

  // Permissions are tried before sets, so a permission hides a set with the same id, even
  // "default".
  if (const auto p = manifest.permissions.find(id); p != manifest.permissions.end()) {
    for (const auto& c : p->second.allowed_commands) add_once(out.allowed, command_key(manifest_key, c));
    for (const auto& c : p->second.denied_commands) add_once(out.denied, command_key(manifest_key, c));
    return;
  }
  const PermissionSet* set = nullptr;
  if (id == "default" && manifest.default_set) set = &*manifest.default_set;
  // A named set called "default" is used only if the manifest has no default set of its own.
  if (const auto s = manifest.named_sets.find(id); !set && s != manifest.named_sets.end()) set = &s->second;
  if (!set) bad(where, "not found in \"" + manifest_key + "\"");
  // visiting holds the sets on the current path, not all those seen. With A holding B and C, which
  // both hold D, D is expanded twice without error and add_once drops the repeats; only a set
  // reached again from inside itself fails.
  if (!visiting.insert(manifest_key + ":" + id).second) bad(where, "set refers to itself");
  // Members resolve against the manifest that holds the set, not the caller's: a bare id inside
  // "core:path:default" is looked up in "core:path".
  for (const auto& member_ref : set->members) expand_into(manifests, manifest_key, member_ref, out, visiting);
  visiting.erase(manifest_key + ":" + id);
}

}  // namespace

std::expected<ExpandedCommands, std::string> expand_reference(const ManifestTable& manifests, std::string_view from,
                                                              std::string_view reference) {
  return reading([&] {
    ExpandedCommands out;
    std::set<std::string> visiting;
    expand_into(manifests, from, reference, out, visiting);
    return out;
  });
}

// Builds the capability's grants once, then appends the whole list to every command its
// permissions reach. With local set and two URLs that is three grants, so a command reached
// through two permissions holds six. If the capability is neither local nor remote, the list is
// empty, yet each command still gets its key with no grants.
std::expected<fw::GrantTable, std::string> expand_capability(const ManifestTable& manifests,
                                                             const Capability& capability) {
  return reading([&] {
    // The grants one permission of the capability contributes to each command.
    std::vector<fw::CommandGrant> grants;
    GrantParts parts;
    const std::string where = "capability \"" + capability.identifier + "\"";
    if (capability.local) {
      grants.push_back(parts.grant(fw::GrantContext::local(), capability.windows, capability.webviews, where));
    }
    for (const std::string& url : capability.remote_urls) {
      grants.push_back(parts.grant(parts.remote(url, where), capability.windows, capability.webviews, where));
    }

    fw::GrantTable table;
    // Fixed to true here, whereas parse_grant_table takes it from the stored text.
    table.check_app_commands = true;
    for (const std::string& reference : capability.permissions) {
      // Bare references are looked up in the application's manifest. expand_reference returns its
      // error instead of throwing, so it is raised again with the capability's name in front.
      auto commands = expand_reference(manifests, APP_MANIFEST_KEY, reference);
      if (!commands) bad(where, commands.error());
      // Allowed and denied commands go to separate maps; a command found in both lists stays in
      // both.
      for (auto [keys, map] : {std::pair{&commands->allowed, &table.allowed}, std::pair{&commands->denied, &table.denied}}) {
        for (const std::string& key : *keys) {
          auto& list = (*map)[key];
          list.insert(list.end(), grants.begin(), grants.end());
        }
      }
    }
    return table;
  });
}

}  // namespace tessaryn::manifest
