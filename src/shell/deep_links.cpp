/*
 * Turns link texts into main-window navigation. Texts come either from a JSON payload of URLs or
 * from a second launch's arguments, and both go one by one through handle_deep_link, which parses
 * the text, builds a target on the site's own origin and steers the window. A text that is not a
 * recognised link is dropped silently, so callers may pass in anything. Sign-in links may
 * re-create the main window; navigation links need an existing one.
 */
#include "shell/deep_links.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "framework/window.h"
#include "shell/main_window.h"
#include "shell/startup_log.h"
#include "site/site_origin.h"
#include "site/window_lookup.h"

namespace tessaryn::shell {
namespace {

// The value of the first query pair named exactly `key`.
std::optional<std::string> first_query_value(const base::Url& url, std::string_view key) {
  for (auto& [name, value] : url.query_pairs()) {
    if (name == key) return std::move(value);
  }
  return std::nullopt;
}

std::optional<std::string> accepted_nav_target(std::string_view raw) {
  const std::string_view value = base::trim_unicode_whitespace(raw);
  if (value.empty() || value.front() != '/') return std::nullopt;
  if (value.starts_with("//")) return std::nullopt;
  if (value.find("://") != std::string_view::npos) return std::nullopt;
  if (value.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  if (value.size() > NAV_TARGET_MAX_BYTES) return std::nullopt;
  return std::string(value);
}

// Main-thread task of a sign-in link: the main window, re-created when it is
// gone, goes to the consume page and comes to the front.
void show_main_window_at_url(const fw::AppHandle& app, const base::Url& url) {
  auto main = fw::get_webview_window(app, kMainWindowLabel);
  if (!main) {
    (void)focus_main_window(app);
    // The lookup is repeated because focusing may have brought the window back; this second result
    // decides, not the one focus_main_window returns.
    main = fw::get_webview_window(app, kMainWindowLabel);
    if (!main) return;
  }
  (void)fw::navigate_webview(*main, url);
  (void)site::bring_up(*main, site::BringUpOrder::UnminimizeFirst, true);
}

}  // namespace

std::optional<DeepLink> parse_deep_link(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  const std::string lower = base::ascii_lower(trimmed);
  auto url = base::Url::parse(trimmed);
  if (!url) return std::nullopt;
  if (lower.starts_with(AUTH_LINK_PREFIX)) {
    auto token = first_query_value(*url, "token");
    if (!token) return std::nullopt;
    return DeepLink{DeepLink::Kind::SignIn, std::move(*token)};
  }
  if (lower.starts_with(NAV_LINK_PREFIX)) {
    auto to = first_query_value(*url, "to");
    if (!to) return std::nullopt;
    auto target = accepted_nav_target(*to);
    if (!target) return std::nullopt;
    return DeepLink{DeepLink::Kind::Navigation, std::move(*target)};
  }
  return std::nullopt;
}

base::Url deep_link_target(const DeepLink& link, const base::Url& site) {
  base::Url url = site;
  if (link.kind == DeepLink::Kind::SignIn) {
    url.set_path(DESKTOP_CONSUME_PATH);
    // Both values are encoded because the return target holds "?" and "&" of its own: unencoded,
    // its "shell=desktop" would become a separate parameter of the consume page.
    url.set_query("token=" + base::percent_encode_unreserved(link.value) +
                  "&return=" + base::percent_encode_unreserved(CONSUME_RETURN_TARGET));
    return url;
  }
  const std::string_view value = link.value;
  // Splits at the first "?": "/mdt?tab=1" gives path "/mdt" and query "tab=1". Without one the
  // query is cleared, so that none is carried over from `site`.
  const auto question = value.find('?');
  if (question == std::string_view::npos) {
    url.set_path(value);
    url.set_query(std::nullopt);
  } else {
    url.set_path(value.substr(0, question));
    url.set_query(value.substr(question + 1));
  }
  return url;
}

void handle_deep_link(const fw::AppHandle& app, std::string_view arg) {
  const auto link = parse_deep_link(arg);
  if (!link) return;
  base::Url target = deep_link_target(*link, site::site_origin());
  if (link->kind == DeepLink::Kind::SignIn) {
    (void)fw::run_on_main_thread(app, [app = fw::clone_app_handle(app), target = std::move(target)] {
      show_main_window_at_url(app, target);
    });
    return;
  }
  // A navigation link only steers an existing main window; it never creates one.
  const auto main = fw::get_webview_window(app, kMainWindowLabel);
  if (!main) return;
  (void)fw::navigate_webview(*main, std::move(target));
  (void)fw::send_window_message(*main, fw::show_window());
  (void)fw::send_window_message(*main, fw::focus_window());
}

void on_deep_link_urls(const fw::AppHandle& app, const std::string& payload) {
  const auto parsed = base::parse_json_strict(payload);
  if (!parsed || !parsed->is_array()) return;
  // Links are collected before the first is handled, so one element that is no string or no URL
  // discards the whole payload instead of leaving it half done.
  std::vector<std::string> links;
  for (const auto& element : *parsed) {
    if (!element.is_string()) return;
    auto url = base::Url::parse(element.get_ref<const std::string&>());
    if (!url) return;
    links.push_back(url->href());
  }
  for (const auto& link : links) handle_deep_link(app, link);
}

void on_second_instance(fw::AppHandle app, std::vector<std::string> args, std::string /*cwd*/) {
  startup_log(app, "single-instance relaunch");
  // The program path needs no special case, since it does not start with a link prefix. Links go
  // first; the focus step below then runs whether or not one was found.
  for (const auto& arg : args) handle_deep_link(app, arg);
  if (focus_main_window(app)) return;
  startup_log(app, "single-instance focus failed \u2014 recreating main window");
  (void)open_main_window(app);
  show_and_focus_main_window(app);
}

}  // namespace tessaryn::shell
