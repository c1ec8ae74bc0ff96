// Which addresses each window may show, the filters the window builders
// install, and the main window's sign-in redirect.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/url.h"
#include "framework/app.h"
#include "framework/window.h"

namespace tessaryn::site {

inline constexpr std::array<std::string_view, 11> STATIC_ASSET_SUFFIXES = {
    ".png", ".jpg", ".jpeg", ".webp", ".svg", ".ico", ".gif", ".woff2", ".css", ".js", ".map"};

// Refused on the site before the allowed prefixes are tried.
inline constexpr std::string_view REFUSED_SITE_PREFIX = "/dashboard";

inline constexpr std::array<std::string_view, 14> SITE_PATH_PREFIXES = {
    "/select-department", "/download", "/mdt",     "/desktop-radio", "/pricing",
    "/api/",              "/auth/",    "/banned",  "/civilian",      "/_next/",
    "/images/",           "/icons/",   "/department-bento/", "/scanner-editor/"};

inline constexpr std::array<std::string_view, 5> MDT_DEVICE_PATH_PREFIXES = {
    "/mdt/device-overlay", "/api/", "/auth/", "/banned", "/_next/"};

inline constexpr std::string_view DISCORD_AUTH_PATH = "/auth/discord";
inline constexpr int DISCORD_AUTH_REDIRECT_DELAY_MS = 40;

// The outside hosts a page may visit (build settings).
std::string_view discord_host();
std::string_view discord_cdn_host();
std::string_view roblox_host();

// The rules: pure functions of their arguments. Origins compare with
// base::same_origin (scheme, host and port, a default port counting as absent).
// A site path is judged as the server reads it: escapes of letters, digits,
// "-", ".", "_" and "~" are decoded before the prefix and suffix tests.
bool is_static_asset_path(std::string_view path);
bool is_allowed_external_host(const base::Url& url);
bool is_allowed_site_url(const base::Url& target, const base::Url& site);
bool is_allowed_mdt_device_url(const base::Url& target, const base::Url& site);

// The filters. `site` is the stored site URL; only its origin is used.
fw::NavigationHandler main_navigation_filter(fw::AppHandle app, base::Url site);
fw::NavigationHandler overlay_navigation_filter(base::Url site);
fw::NavigationHandler logged_overlay_navigation_filter(base::Url site);
fw::NavigationHandler mdt_device_navigation_filter(base::Url site);
fw::NewWindowResponse new_window_filter(const base::Url& target);

// Sends the main window to "/auth/discord" on the site 40 ms from now, from a
// short-lived thread; returns at once.
void redirect_to_discord_auth(const fw::AppHandle& app);

}  // namespace tessaryn::site
