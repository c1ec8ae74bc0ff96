// The site channel ("production" or "canary") kept in the per-user data folder,
// the two page commands over it, and the restart that makes a change take effect.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace tessaryn::site {

inline constexpr std::string_view kSiteChannelFile = "tessaryn_desktop_site_channel.txt";

std::expected<std::filesystem::path, std::string> site_channel_path(const fw::AppHandle& app);
// "canary" or "production" when the file says so, else none.
std::optional<std::string> read_site_channel(const fw::AppHandle& app);
// The channel word a text stands for: trimmed, ASCII lower-cased, and exactly
// one of the two words; none otherwise (including text that is not UTF-8).
std::optional<std::string> parse_site_channel(std::string_view text);

// Command bodies.
std::expected<std::string, std::string> get_desktop_site_channel(const fw::AppHandle& app);
// Writes the word and a line feed, then restarts; returns only on failure.
std::expected<void, std::string> set_desktop_site_channel(const fw::AppHandle& app, std::string_view channel);

// The arguments a relaunched copy gets: argument 0 dropped, and every argument
// whose trimmed, ASCII lower-cased form starts with "tessaryn:" left out, so a
// sign-in link is never replayed by a restart.
std::vector<std::string> filtered_relaunch_args(const std::vector<std::string>& process_args);
// Restarts the program with the filtered process arguments; returns only when
// the new copy could not be started, with the failure line's text.
std::expected<void, std::string> restart_with_filtered_args(const fw::AppHandle& app);

}  // namespace tessaryn::site
