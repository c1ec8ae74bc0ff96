/*
 * Decides which addresses the program's webviews may load. Each filter factory returns a handler
 * that owns its copy of the site URL and asks one of two rule sets, one for site pages and one for
 * the device window. Both settle non-web schemes and foreign origins first, then test the path
 * with its harmless escapes decoded. The main window's filter also turns a visit to the site root
 * into a delayed navigation to the sign-in path.
 */
#include "site/navigation_rules.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include <tessaryn_settings.h>

#include "base/log.h"
#include "base/text.h"
#include "framework/runtime.h"
#include "site/site_origin.h"
#include "site/system_url.h"
#include "site/window_labels.h"

namespace tessaryn::site {
namespace {

constexpr std::string_view kDiscordHost = settings::kDiscordHost;
constexpr std::string_view kDiscordCdnHost = settings::kDiscordCdnHost;
constexpr std::string_view kRobloxHost = settings::kRobloxHost;
const std::string kRobloxWwwHost = "www." + std::string(settings::kRobloxHost);

bool starts_with_any(std::string_view path, std::span<const std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return path.starts_with(p); });
}

// The character before the parent must be a dot. With parent "b.c", "a.b.c" has the dot at index 5
// - 3 - 1 = 1 and matches, while "ab.c" has 'a' at index 0 and does not. The size test comes
// first, so the index cannot wrap, and it keeps a host from being its own subdomain.
bool is_subdomain_of(std::string_view host, std::string_view parent) {
  return host.size() > parent.size() && host.ends_with(parent) && host[host.size() - parent.size() - 1] == '.';
}

// The answer of an http(s) target on another origin, or none to go on with
// the site's own path rules.
std::optional<bool> outside_or_not_web(const base::Url& target, const base::Url& site) {
  // Must precede the web scheme test, which would refuse pages such as about:blank.
  if (target.scheme() == "about") return true;
  if (!is_web_scheme(target.scheme())) return false;
  if (!base::same_origin(target, site)) return is_allowed_external_host(target);
  return std::nullopt;
}

bool is_root_path(std::string_view path) { return path.empty() || path == "/"; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The path as the server reads it: an escape of a letter, digit, "-", ".",
// "_" or "~" means that character ("/%64ashboard" is "/dashboard"), so the
// prefix and suffix tests must see it decoded. Every other escape stays as
// written, and nothing is decoded twice.
class ServerPath {
 public:
  // Without a '%' the view stays on the caller's characters and nothing is copied, so the text
  // passed in must outlive this object.
  explicit ServerPath(std::string_view path) : view_(path) {
    if (path.find('%') == std::string_view::npos) return;
    decoded_.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
      // Both digits must lie inside the path, so a cut-off "/%6" is copied as it stands. In "/%64"
      // the digits give 6 * 16 + 4 = 100, which is 'd'. "%2564" stays unchanged: "%25" means '%',
      // which is not unreserved, and the digits after it are then copied as plain text.
      if (path[i] == '%' && i + 2 < path.size()) {
        const int high = hex_value(path[i + 1]), low = hex_value(path[i + 2]);
        const char c = static_cast<char>(high * 16 + low);
        // hex_value gives -1 for anything but a hex digit, so the computed character counts only
        // when both halves are valid.
        if (high >= 0 && low >= 0 && is_unreserved(c)) {
          decoded_ += c;
          i += 2;
          continue;
        }
      }
      decoded_ += path[i];
    }
    // Set after the last append, since a growing string may move its buffer.
    view_ = decoded_;
  }
  // The view may point into this object's own string, so a copied view would still refer to the
  // original's buffer.
  ServerPath(const ServerPath&) = delete;
  ServerPath& operator=(const ServerPath&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::string decoded_;
  std::string_view view_;
};

void log_navigation(std::string_view tag, const base::Url& target, bool allowed) {
  base::eprint(std::string(tag) + " nav " + base::url_for_log(target) + " -> allowed=" + (allowed ? "true" : "false"));
}

}  // namespace

std::string_view discord_host() { return kDiscordHost; }
std::string_view discord_cdn_host() { return kDiscordCdnHost; }
std::string_view roblox_host() { return kRobloxHost; }

// The comparison is case-sensitive and looks only at the end of the path, whatever folder it
// names.
bool is_static_asset_path(std::string_view path) {
  return std::ranges::any_of(STATIC_ASSET_SUFFIXES, [&](std::string_view s) { return path.ends_with(s); });
}

bool is_allowed_external_host(const base::Url& url) {
  const auto host = url.host();
  if (!host || host->empty()) return false;
  // The host constants are compared byte for byte, so the host is lowered first.
  const std::string lower = base::ascii_lower(*host);
  if (lower == kDiscordHost || lower == kRobloxHost || lower == kRobloxWwwHost || lower == kDiscordCdnHost) return true;
  // The CDN host gets no subdomain test of its own; it is matched exactly above.
  return is_subdomain_of(lower, kDiscordHost) || is_subdomain_of(lower, kRobloxHost);
}

bool is_allowed_site_url(const base::Url& target, const base::Url& site) {
  if (auto answer = outside_or_not_web(target, site)) return *answer;
  if (is_root_path(target.path())) return false;
  const ServerPath server_path(target.path());
  const std::string_view path = server_path.view();
  // Comes before both permissions, so a path under the refused prefix stays refused even when it
  // ends like a static asset.
  if (path.starts_with(REFUSED_SITE_PREFIX)) return false;
  if (starts_with_any(path, SITE_PATH_PREFIXES)) return true;
  return is_static_asset_path(path);
}

// Differs from is_allowed_site_url in its own prefix list and in having neither the root path
// refusal nor the refused prefix.
bool is_allowed_mdt_device_url(const base::Url& target, const base::Url& site) {
  if (auto answer = outside_or_not_web(target, site)) return *answer;
  const ServerPath server_path(target.path());
  const std::string_view path = server_path.view();
  if (starts_with_any(path, MDT_DEVICE_PATH_PREFIXES)) return true;
  return is_static_asset_path(path);
}

fw::NavigationHandler main_navigation_filter(fw::AppHandle app, base::Url site) {
  return [app = std::move(app), site = std::move(site)](const base::Url& target) {
    // Only the site's own root is redirected; the root of another origin goes on to the ordinary
    // rules. Returning false cancels this load, and the sign-in page arrives later as a navigation
    // of its own.
    if (base::same_origin(target, site) && is_root_path(target.path())) {
      redirect_to_discord_auth(app);
      return false;
    }
    return is_allowed_site_url(target, site);
  };
}

fw::NavigationHandler overlay_navigation_filter(base::Url site) {
  return [site = std::move(site)](const base::Url& target) { return is_allowed_site_url(target, site); };
}

fw::NavigationHandler logged_overlay_navigation_filter(base::Url site) {
  return [site = std::move(site)](const base::Url& target) {
    const bool allowed = is_allowed_site_url(target, site);
    log_navigation("[tessaryn-overlay]", target, allowed);
    return allowed;
  };
}

fw::NavigationHandler mdt_device_navigation_filter(base::Url site) {
  return [site = std::move(site)](const base::Url& target) {
    const bool allowed = is_allowed_mdt_device_url(target, site);
    log_navigation("[tessaryn-mdt-device]", target, allowed);
    return allowed;
  };
}

fw::NewWindowResponse new_window_filter(const base::Url&) { return fw::NewWindowResponse::Deny; }

// The wait runs on its own thread so that the navigation handler can return at once. The
// navigation itself is posted back to the main thread.
void redirect_to_discord_auth(const fw::AppHandle& app) {
  auto started = fw::spawn_thread(fw::ThreadOptions{}, [app = fw::clone_app_handle(app)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(DISCORD_AUTH_REDIRECT_DELAY_MS));
    base::Url target = site_origin();
    target.set_path(DISCORD_AUTH_PATH);
    auto navigate = [app, target = std::move(target)]() mutable {
      // Looked up after the delay rather than captured before it, so a main window closed in the
      // meantime is simply skipped.
      if (auto main = fw::get_webview_window(app, kMainWindowLabel)) (void)fw::navigate_webview(*main, target);
    };
    (void)fw::run_on_main_thread(app, std::move(navigate));
  });
  if (!started) fw::fatal("failed to spawn thread");
}

}  // namespace tessaryn::site
