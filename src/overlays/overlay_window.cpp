/*
 * Turns an OverlayWindowSpec into a window. build_overlay_window derives the address from the site
 * origin, prepares script and icon, applies the spec and the settings shared by all overlays to a
 * builder, and builds last. Failures come back with the stage they happened in, which callers such
 * as ensure_hud use to tell a refused icon from a taken label.
 */
#include "overlays/overlay_window.h"

#include <utility>

#include "base/log.h"
#include "site/navigation_rules.h"
#include "site/page_scripts.h"
#include "site/site_origin.h"
#include "site/window_icon.h"

namespace tessaryn::overlays {
namespace {

constexpr std::string_view kOverlayQuery = "shell=desktop";
constexpr std::string_view kAutoplayArgs = "--autoplay-policy=no-user-gesture-required";

// Takes the site by value and moves it into the chosen filter. The plain overlay case leaves the
// switch, so the last return also covers a value outside the enumerators.
fw::NavigationHandler navigation_filter(NavigationFilter filter, base::Url site) {
  switch (filter) {
    case NavigationFilter::LoggedOverlay:
      return site::logged_overlay_navigation_filter(std::move(site));
    case NavigationFilter::MdtDevice:
      return site::mdt_device_navigation_filter(std::move(site));
    case NavigationFilter::Overlay:
      break;
  }
  return site::overlay_navigation_filter(std::move(site));
}

}  // namespace

base::Url overlay_url(const base::Url& site, std::string_view path) {
  // Works on a copy, so the caller's site URL keeps its own path and query.
  base::Url url = site;
  url.set_path(path);
  url.set_query(kOverlayQuery);
  return url;
}

std::string overlay_init_script(BackgroundScript background) {
  const std::string_view tail = background == BackgroundScript::TransparentNoMenu
                                    ? site::TRANSPARENT_BG_NO_MENU_SCRIPT
                                    : site::TRANSPARENT_BG_SCRIPT;
  return site::shell_script_with(tail);
}

std::expected<fw::WebviewWindow, OverlayBuildError> build_overlay_window(const fw::AppHandle& app,
                                                                         const OverlayWindowSpec& spec) {
  const base::Url url = overlay_url(site::site_origin(), spec.path);
  // The opening line leaves out the query (and any user information or
  // fragment) like every other logged URL.
  if (spec.opening_line) base::eprint(*spec.opening_line + base::url_for_log(url));
  // The site origin and the icon are obtained before the builder exists, so a fatal condition in
  // either strikes before any window work has begun.
  base::Url filter_site = site::site_origin();
  base::Image icon = site::decode_window_icon();

  auto builder = fw::new_webview_window_builder(app, spec.label, url);
  builder.initialization_script(overlay_init_script(spec.background));
  // The builder can refuse the icon. Returning here leaves no window behind, and the Icon stage
  // makes ensure_hud report the error without looking the label up again.
  if (auto set = builder.icon(std::move(icon)); !set) {
    return std::unexpected(
        OverlayBuildError{OverlayBuildError::Stage::Icon, fw::error_text(set.error()), set.error().kind});
  }
  builder.title(spec.title);
  builder.inner_size(spec.inner_size.width, spec.inner_size.height);
  // A missing limit is not passed on at all, which leaves the builder's own setting in force.
  if (spec.min_size) builder.min_inner_size(spec.min_size->width, spec.min_size->height);
  if (spec.max_size) builder.max_inner_size(spec.max_size->width, spec.max_size->height);

  builder.resizable(spec.resizable);
  if (spec.maximizable) builder.maximizable(*spec.maximizable);
  builder.skip_taskbar(spec.skip_taskbar)
      .focused(spec.focused)
      .decorations(false)
      .shadow(false)
      .transparent(true)
      .visible(true)
      .always_on_top(true)
      .floats_over_fullscreen(true);
  // Exactly one of the two is called: a spec without a position is centred.
  if (spec.position) {
    builder.position(spec.position->x, spec.position->y);
  } else {
    builder.center();
  }
  // Lets the page play sound without a click first, which matters for strips that are
  // click-through and never receive one.
  builder.browser_args(std::string(kAutoplayArgs));
  builder.on_navigation(navigation_filter(spec.navigation, std::move(filter_site)));
  builder.on_new_window(site::new_window_filter);

  // The builder is moved from here, so every setting has to be made above this line.
  auto built = fw::build_webview_window(std::move(builder));
  if (!built) {
    // The kind travels beside the text because ensure_hud compares it with LabelTaken to decide
    // whether to refresh an existing strip; the text is for display.
    return std::unexpected(
        OverlayBuildError{OverlayBuildError::Stage::Build, fw::error_text(built.error()), built.error().kind});
  }
  return *std::move(built);
}

}  // namespace tessaryn::overlays
