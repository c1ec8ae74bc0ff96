// Bodies of the page commands whose work lies in the shell itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "framework/app.h"

namespace tessaryn::shell {

inline constexpr std::string_view DISCORD_LOGIN_PATH_PREFIX = "/api/auth/";

struct VehicleHudDetection {
  bool available = false;
  bool detected = false;
  float confidence = 0.0f;
};
nlohmann::ordered_json to_json(const VehicleHudDetection& detection);

// The check of the sign-in link command; the URL to open on success. The
// other link command, open_system_url, is site::open_system_url.
std::expected<base::Url, std::string> check_discord_login_url(std::string_view url, const base::Url& site);

// Returns only when the new copy could not be started.
std::expected<void, std::string> restart_app(const fw::AppHandle& app);
std::expected<void, std::string> open_discord_login_external(const fw::AppHandle& app, std::string_view url);
VehicleHudDetection detect_vehicle_hud_ui(const fw::AppHandle& app);
void ensure_macos_media_devices(const fw::AppHandle& app, const std::optional<std::string>& label);
std::expected<void, std::string> close_veskar_lens_overlay(const fw::AppHandle& app);

}  // namespace tessaryn::shell
