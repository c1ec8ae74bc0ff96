/*
 * Parses an address, accepts only http and https, and hands the parsed form to the system's
 * handler. open_checked_url does no check of its own, so its callers must pass a URL that came
 * through check_system_url.
 */
#include "site/system_url.h"

#include <utility>


namespace tessaryn::site {

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::expected<base::Url, std::string> check_system_url(std::string_view url) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return std::unexpected(parsed.error());
  // Exact comparison: it relies on the parser giving the scheme in lower case.
  if (!is_web_scheme(parsed->scheme())) return std::unexpected("invalid url scheme");
  return parsed;
}

std::expected<void, std::string> open_checked_url(const fw::AppHandle& app, const base::Url& url) {
  if (auto opened = fw::open_with_default_handler(app, url.href()); !opened) return std::unexpected(opened.error().text);
  return {};
}

std::expected<void, std::string> open_system_url(const fw::AppHandle& app, std::string_view url) {
  auto checked = check_system_url(url);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return open_checked_url(app, *checked);
}

}  // namespace tessaryn::site
