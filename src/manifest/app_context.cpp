/*
 * Assembles the context the framework starts from: a JSON configuration built in code, the
 * front-end assets, the package information, a decoded icon and the access authority. Values that
 * vary by build come from the settings header, while the name and version are constants shared by
 * the configuration and the package information. Work that can fail happens while the context is
 * being built, so a bad development URL, icon or access table ends in a fatal error before a
 * context is returned.
 */
#include "manifest/app_context.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>
#include <tessaryn_settings.h>

#include "base/url.h"
#include "framework/error.h"
#include "manifest/access_tables.h"

namespace tessaryn::manifest {
namespace embedded {
// Generated at build time from icons/32x32.png.
extern const std::uint8_t default_window_icon_png[];
// The array is declared without a bound, so sizeof cannot give its length; the size has to come
// from this separate symbol.
extern const std::size_t default_window_icon_png_size;
}  // namespace embedded

namespace {

constexpr std::string_view kProductName = "Tessaryn";
constexpr std::string_view kVersion = "0.1.61";

// The front-end folder's only page. Stored as plain bytes: nothing in the
// program serves it compressed, and no window loads the local origin.
constexpr std::string_view kIndexHtml =
    "<!doctype html>\r\n"
    "<html lang=\"en\">\r\n"
    "  <head>\r\n"
    "    <meta charset=\"UTF-8\" />\r\n"
    "    <title>Tessaryn Radio</title>\r\n"
    "  </head>\r\n"
    "  <body></body>\r\n"
    "</html>\r\n";

nlohmann::ordered_json build_configuration() {
  using nlohmann::ordered_json;

  // The host comes from the build settings, so the finished text is parsed before use. The
  // configuration then stores href(), the parser's own spelling of the URL, rather than this
  // string.
  const std::string dev_url_text =
      fmt::format("http://{}:3000/select-department?return=/mdt&shell=desktop", settings::kDevHost);
  auto dev_url = base::Url::parse(dev_url_text);
  if (!dev_url) fw::fatal("development URL does not parse: " + dev_url.error());

  // ordered_json keeps members in the order they are assigned, so moving these statements changes
  // the order in the serialised text.
  ordered_json config = ordered_json::object();
  config["productName"] = kProductName;
  config["version"] = kVersion;
  config["identifier"] = settings::kIdentifier;

  config["build"] = {{"devUrl", dev_url->href()}, {"frontendFolder", "../dist"}};

  config["bundle"] = {
      {"icons", {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}},
      {"webviewRuntimeFolder", nullptr},
  };

  ordered_json security = ordered_json::object();
  security["csp"] = nullptr;
  security["devCsp"] = nullptr;
  security["localFileProtocol"] = {{"enabled", false}, {"scope", ordered_json::array()}};
  security["isolation"] = nullptr;
  security["freezePrototype"] = false;
  config["app"] = {
      {"windows", ordered_json::array()},
      {"trayIcon", nullptr},
      {"security", security},
      {"globalScriptApi", false},
  };

  ordered_json plugins = ordered_json::object();
  // array() is spelled out because a braced list with a single string in it is ambiguous: it can
  // end up as the bare string instead of a one-element array.
  ordered_json schemes = ordered_json::array({"tessaryn"});
  ordered_json desktop = {{"schemes", schemes}};
  plugins["deep-link"] = {{"desktop", desktop}};

  ordered_json endpoints =
      ordered_json::array({fmt::format("https://{}/tessaryn-updater/latest-windows.json", settings::kProductionHost)});
  ordered_json windows = {{"installMode", "passive"}};
  ordered_json updater = ordered_json::object();
  updater["endpoints"] = endpoints;
  updater["pubkey"] = settings::kUpdaterPubkey;
  updater["windows"] = windows;
  plugins["updater"] = updater;
  config["plugins"] = plugins;
  return config;
}

base::Image default_window_icon() {
  auto image = base::decode_png_image(
      std::span(embedded::default_window_icon_png, embedded::default_window_icon_png_size));
  // The next line dereferences the image, so this relies on fw::fatal not returning.
  if (!image) fw::fatal("icons/32x32.png: " + image.error());
  return *std::move(image);
}

}  // namespace

// This vector is filled during static initialisation. Code in another source file that reads it
// from its own static initialiser may run first and find it empty; the default argument of
// build_app_context is subject to the same order.
const std::vector<fw::EmbeddedAsset> EMBEDDED_ASSETS = {
    fw::EmbeddedAsset{"/index.html", kIndexHtml, false},
};

fw::AppContext build_app_context(std::vector<fw::EmbeddedAsset> assets) {
  fw::AppContext context;
  context.config = build_configuration();
  context.assets = std::move(assets);
  context.package = fw::PackageInfo{
      .name = std::string(kProductName),
      .version = std::string(kVersion),
      .authors = "you",
      .description = "A desktop application",
  };
  context.default_icon = default_window_icon();
  // Throws fw::FatalError when a stored table is malformed, in which case no context is returned.
  context.access = build_access_authority();
  return context;
}

}  // namespace tessaryn::manifest
