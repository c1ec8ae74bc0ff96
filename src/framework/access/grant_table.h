// The resolved access table and the authority that decides every page command
// from it: a command key (exact bytes) is allowed for a calling window when one
// of the key's grants names the window's label and the page's context.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/access/label_pattern.h"
#include "framework/access/url_pattern.h"
#include "framework/bridge.h"

namespace tessaryn::fw {

// Where a grant applies: the application's own local pages, or remote pages
// whose URL matches a pattern. Copies of a remote context share the pattern.
class GrantContext {
 public:
  static GrantContext local() { return GrantContext(); }
  static GrantContext remote(std::shared_ptr<const UrlPattern> pattern) { return GrantContext(std::move(pattern)); }

  bool is_local() const { return pattern_ == nullptr; }
  const UrlPattern* pattern() const { return pattern_.get(); }
  bool matches(const PageOrigin& origin) const;

  friend bool operator==(const GrantContext& a, const GrantContext& b) {
    return a.is_local() == b.is_local() && (a.is_local() || *a.pattern_ == *b.pattern_);
  }

 private:
  GrantContext() = default;
  explicit GrantContext(std::shared_ptr<const UrlPattern> pattern) : pattern_(std::move(pattern)) {}
  std::shared_ptr<const UrlPattern> pattern_;
};

// The window labels a grant names. Copies share one compiled list, so a
// table whose grants name the same labels holds them once.
class LabelSet {
 public:
  LabelSet() = default;
  LabelSet(std::vector<LabelPattern> patterns)  // NOLINT: a list of patterns is a label set
      : patterns_(patterns.empty() ? nullptr
                                   : std::make_shared<const std::vector<LabelPattern>>(std::move(patterns))) {}
  LabelSet(std::initializer_list<LabelPattern> patterns) : LabelSet(std::vector<LabelPattern>(patterns)) {}

  bool matches(std::string_view label) const;  // by any of the patterns
  bool empty() const { return !patterns_; }
  std::size_t size() const { return patterns_ ? patterns_->size() : 0; }
  const LabelPattern* begin() const { return patterns_ ? patterns_->data() : nullptr; }
  const LabelPattern* end() const { return patterns_ ? patterns_->data() + patterns_->size() : nullptr; }

  friend bool operator==(const LabelSet& a, const LabelSet& b) {
    return a.patterns_ == b.patterns_ || std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::shared_ptr<const std::vector<LabelPattern>> patterns_;
};

struct CommandGrant {
  GrantContext context = GrantContext::local();
  LabelSet windows;
  LabelSet webviews;

  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct GrantTable {
  GrantMap allowed;
  GrantMap denied;
  // False: an application command (a key without "plugin:") from a local page
  // passes without the table.
  bool check_app_commands = true;

  friend bool operator==(const GrantTable&, const GrantTable&) = default;
};

inline constexpr std::string_view kPluginKeyPrefix = "plugin:";

// The grants of `key` that apply to a call from the window (and its web view)
// `label` at `origin`, in table order. Empty: none applies.
std::vector<const CommandGrant*> matching_grants(const GrantMap& grants, std::string_view key,
                                                 std::string_view label, const PageOrigin& origin);

class GrantTableAuthority final : public AccessAuthority {
 public:
  explicit GrantTableAuthority(GrantTable table) : table_(std::move(table)) {}

  // Allowed when an allow grant applies and no deny grant does. The table is
  // never changed, so calls from any thread need no lock.
  bool allows(std::string_view key, std::string_view label, const PageOrigin& origin) const override;

  const GrantTable& table() const { return table_; }

 private:
  GrantTable table_;
};

}  // namespace tessaryn::fw
