#include "shell/shell_commands.h"

#include "framework/window.h"
#include "shell/site_channel.h"
#include "shell/site_origin.h"

namespace tessaryn::shell {
namespace {

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Opens the serialisation of the checked URL, so what the system receives is
// exactly what was validated.
std::expected<void, std::string> open_checked(const fw::AppHandle& app, const base::Url& url) {
  if (auto opened = fw::open_with_default_handler(app, url.href()); !opened) return std::unexpected(opened.error().text);
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const VehicleHudDetection& detection) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["available"] = detection.available;
  out["detected"] = detection.detected;
  out["confidence"] = detection.confidence;
  return out;
}

std::expected<base::Url, std::string> check_system_url(std::string_view url) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (!is_web_scheme(parsed->scheme())) return std::unexpected("invalid url scheme");
  return parsed;
}

std::expected<base::Url, std::string> check_discord_login_url(std::string_view url, const base::Url& site) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return std::unexpected("invalid url: " + parsed.error());
  if (!is_web_scheme(parsed->scheme())) return std::unexpected("invalid url scheme");
  if (!base::same_origin(*parsed, site)) return std::unexpected("url must point to the configured site origin");
  if (!parsed->path().starts_with(DISCORD_LOGIN_PATH_PREFIX)) return std::unexpected("url must be an /api/auth/* path");
  return parsed;
}

void restart_app(const fw::AppHandle& app) { restart_with_filtered_args(app); }

std::expected<void, std::string> open_system_url(const fw::AppHandle& app, std::string_view url) {
  auto checked = check_system_url(url);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return open_checked(app, *checked);
}

std::expected<void, std::string> open_discord_login_external(const fw::AppHandle& app, std::string_view url) {
  auto checked = check_discord_login_url(url, site_origin());
  if (!checked) return std::unexpected(std::move(checked.error()));
  return open_checked(app, *checked);
}

VehicleHudDetection detect_vehicle_hud_ui(const fw::AppHandle&) { return {}; }

// Media devices need no preparation on this platform.
void ensure_macos_media_devices(const fw::AppHandle&, const std::optional<std::string>&) {}

std::expected<void, std::string> close_veskar_lens_overlay(const fw::AppHandle& app) {
  const auto windows = fw::list_webview_windows(app);
  const auto it = windows.find(std::string(VESKAR_LENS_LABEL));
  if (it == windows.end()) return {};
  if (auto posted = fw::post_event_loop_message(it->second, fw::close_window()); !posted)
    return std::unexpected(posted.error().text);
  return {};
}

}  // namespace tessaryn::shell
