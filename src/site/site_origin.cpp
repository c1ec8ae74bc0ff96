/*
 * Holds the process's one site URL behind an atomic pointer and works out which URL to start with.
 * store_site_origin must run once, before the first call of site_origin; breaking either rule is
 * fatal. A built-in URL that does not parse is fatal too, while an unusable environment value just
 * falls through to the channel file.
 */
#include "site/site_origin.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <tessaryn_settings.h>

#include "base/text.h"
#include "framework/error.h"
#include "site/site_channel.h"

namespace tessaryn::site {
namespace {

// Set once during setup, then only read; never freed.
std::atomic<const base::Url*> SITE_ORIGIN{nullptr};

base::Url parse_builtin(const std::string& text, const char* fatal_message) {
  auto url = base::Url::parse(text);
  if (!url) fw::fatal(fatal_message);
  return *std::move(url);
}

std::string site_text(std::string_view host) { return fmt::format("https://{}/desktop-radio", host); }

}  // namespace

const base::Url& site_origin() {
  const base::Url* url = SITE_ORIGIN.load(std::memory_order_acquire);
  if (url == nullptr) fw::fatal("SITE_ORIGIN not initialized");
  return *url;
}

void store_site_origin(base::Url url) {
  const auto* fresh = new base::Url(std::move(url));
  const base::Url* expected = nullptr;
  // The release here pairs with the acquire in site_origin, so a thread that sees the pointer also
  // sees the finished URL. A second store finds the pointer no longer null and fails.
  if (!SITE_ORIGIN.compare_exchange_strong(expected, fresh, std::memory_order_release, std::memory_order_relaxed)) {
    delete fresh;
    fw::fatal("SITE_ORIGIN should only initialize once during setup");
  }
}

base::Url production_site_url() {
  return parse_builtin(site_text(settings::kProductionHost), "parse production site url");
}

base::Url canary_site_url() { return parse_builtin(site_text(settings::kCanaryHost), "parse canary site url"); }

base::Url download_page_url() {
  auto url = parse_builtin(fmt::format("https://{}/", settings::kProductionHost), "parse production site url");
  url.set_path("/download");
  url.set_query(std::nullopt);
  return url;
}

base::Url initial_site_url(const fw::AppHandle& app) {
  if (const char* env = std::getenv("TESSARYN_RADIO_URL"); env != nullptr && *env != '\0') {
    const std::string_view value(env);
    // Text that is not valid UTF-8 is changed by the lossy conversion, so the comparison fails and
    // the variable is ignored.
    if (base::utf8_lossy(value) == value) {
      if (auto url = base::Url::parse(value)) return *std::move(url);
    }
  }
  const auto channel = read_site_channel(app);
  if (channel == "canary") return canary_site_url();
  if (channel == "production") return production_site_url();
  return parse_builtin(site_text(settings::kProductionHost), "parse prod site url");
}

}  // namespace tessaryn::site
