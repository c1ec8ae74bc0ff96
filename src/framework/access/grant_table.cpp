/*
 * Decides whether a page may run a command, by looking the command's key up in the denied and
 * allowed maps and keeping the grants that fit both the page's context and the window label, with
 * a deny outweighing any allow.
 */
#include "framework/access/grant_table.h"

#include <algorithm>

namespace tessaryn::fw {

std::string acl_refusal(std::string_view key) {
  std::string text = "Command ";
  text += key;
  text += " not allowed by ACL";
  return text;
}

bool LabelSet::matches(std::string_view label) const {
  return std::any_of(begin(), end(), [label](const LabelPattern& p) { return p.matches(label); });
}

bool GrantContext::matches(const PageOrigin& origin) const {
  // A call with neither the local flag nor a URL has no origin and matches nothing.
  if (is_local()) return origin.local;
  // A page flagged as local never matches a remote grant, even when it also carries a URL.
  return !origin.local && origin.url && pattern_->test(*origin.url);
}

std::vector<const CommandGrant*> matching_grants(const GrantMap& grants, std::string_view key,
                                                 std::string_view label, const PageOrigin& origin) {
  std::vector<const CommandGrant*> out;
  const auto it = grants.find(key);
  if (it == grants.end()) return out;
  for (const CommandGrant& grant : it->second) {
    // Each window holds one web view of the same label.
    if (grant.context.matches(origin) && (grant.webviews.matches(label) || grant.windows.matches(label))) {
      // These pointers refer to elements of `grants`, so they hold only while that map lives
      // unchanged.
      out.push_back(&grant);
    }
  }
  return out;
}

bool GrantTableAuthority::allows(std::string_view key, std::string_view label, const PageOrigin& origin) const {
  if (!matching_grants(table_.denied, key, label, origin).empty()) return false;
  // Runs after the deny test, so a denied application command stays denied even with the check
  // off.
  if (!table_.check_app_commands && origin.local && !key.starts_with(kPluginKeyPrefix)) return true;
  return !matching_grants(table_.allowed, key, label, origin).empty();
}

}  // namespace tessaryn::fw
