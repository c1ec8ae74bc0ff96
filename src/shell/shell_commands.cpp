/*
 * Carries out page commands that act on the shell itself. The sign-in link passes through
 * check_discord_login_url before it goes to the system opener, while restarting is handed straight
 * to the site module. Failures come back as text, with framework errors reduced to their message.
 */
#include "shell/shell_commands.h"

#include "framework/window.h"
#include "site/site_channel.h"
#include "site/site_origin.h"
#include "site/system_url.h"
#include "site/window_labels.h"
#include "site/window_lookup.h"

namespace tessaryn::shell {

// The ordered object keeps the keys in insertion order. The float confidence is widened to double,
// so 0.9f is written as 0.8999999761581421.
nlohmann::ordered_json to_json(const VehicleHudDetection& detection) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["available"] = detection.available;
  out["detected"] = detection.detected;
  out["confidence"] = detection.confidence;
  return out;
}

// The first failing test decides the error text. The prefix ends in a slash, so "/api/auth/signin"
// passes while "/api/auth" and "/api/authx" are refused.
std::expected<base::Url, std::string> check_discord_login_url(std::string_view url, const base::Url& site) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return std::unexpected("invalid url: " + parsed.error());
  if (!site::is_web_scheme(parsed->scheme())) return std::unexpected("invalid url scheme");
  if (!base::same_origin(*parsed, site)) return std::unexpected("url must point to the configured site origin");
  if (!parsed->path().starts_with(DISCORD_LOGIN_PATH_PREFIX)) return std::unexpected("url must be an /api/auth/* path");
  return parsed;
}

std::expected<void, std::string> restart_app(const fw::AppHandle& app) {
  return site::restart_with_filtered_args(app);
}

std::expected<void, std::string> open_discord_login_external(const fw::AppHandle& app, std::string_view url) {
  auto checked = check_discord_login_url(url, site::site_origin());
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Opens the parsed URL that was checked, not the caller's text, so both steps work on the same
  // address.
  return site::open_checked_url(app, *checked);
}

VehicleHudDetection detect_vehicle_hud_ui(const fw::AppHandle&) { return {}; }

// Media devices need no preparation on this platform.
void ensure_macos_media_devices(const fw::AppHandle&, const std::optional<std::string>&) {}

std::expected<void, std::string> close_veskar_lens_overlay(const fw::AppHandle& app) {
  const auto lens = site::find_webview_window(app, site::kVeskarLensOverlayLabel, site::Lookup::Snapshot);
  // A missing overlay counts as closed, so repeating the command succeeds.
  if (!lens) return {};
  if (auto posted = fw::post_event_loop_message(*lens, fw::close_window()); !posted)
    return std::unexpected(posted.error().text);
  return {};
}

}  // namespace tessaryn::shell
