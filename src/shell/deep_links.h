// Links of the "tessaryn" scheme (sign-in and navigation) and the hand-off of
// a later launch's arguments to the running copy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "framework/app.h"

namespace tessaryn::shell {

inline constexpr std::string_view AUTH_LINK_PREFIX = "tessaryn://auth?";
inline constexpr std::string_view NAV_LINK_PREFIX = "tessaryn://nav?";
inline constexpr std::string_view DESKTOP_CONSUME_PATH = "/api/auth/desktop/consume";
inline constexpr std::string_view CONSUME_RETURN_TARGET = "/select-department?return=/mdt&shell=desktop";
inline constexpr std::size_t NAV_TARGET_MAX_BYTES = 512;

// A recognised link: the sign-in token, or the accepted navigation target.
struct DeepLink {
  enum class Kind { SignIn, Navigation } kind;
  std::string value;
};

// Recognises one text as a link; none for anything else.
std::optional<DeepLink> parse_deep_link(std::string_view text);
// The site page the link leads to, on the origin of `site`.
base::Url deep_link_target(const DeepLink& link, const base::Url& site);

void handle_deep_link(const fw::AppHandle& app, std::string_view arg);
// Listener of "deep-link://new-url": the payload is a JSON array of URLs.
void on_deep_link_urls(const fw::AppHandle& app, const std::string& payload);
// The single-instance callback: a later launch's arguments, program path first.
void on_second_instance(fw::AppHandle app, std::vector<std::string> args, std::string cwd);

}  // namespace tessaryn::shell
