// Addresses handed to the system's default handler: the check that the page's
// link command and the shell plugin's open command share.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/url.h"
#include "framework/app.h"

namespace tessaryn::site {

bool is_web_scheme(std::string_view scheme);

// The URL when it parses and is http(s); "invalid url scheme" otherwise.
std::expected<base::Url, std::string> check_system_url(std::string_view url);

// Opens the serialisation of an already checked URL, so what the system
// receives is exactly what was validated.
std::expected<void, std::string> open_checked_url(const fw::AppHandle& app, const base::Url& url);

// Checks `url` as above and opens it.
std::expected<void, std::string> open_system_url(const fw::AppHandle& app, std::string_view url);

}  // namespace tessaryn::site
