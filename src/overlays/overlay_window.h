// The one recipe every overlay window is built by: the particulars of one
// window, and the settings, scripts, icon and filters all overlays share.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "framework/app.h"
#include "framework/window.h"

namespace tessaryn::overlays {

enum class BackgroundScript { Transparent, TransparentNoMenu };
enum class NavigationFilter { Overlay, LoggedOverlay, MdtDevice };

struct OverlayWindowSpec {
  std::string label;
  std::string path;   // the page on the site, e.g. "/mdt/device-overlay"
  std::string title;
  fw::LogicalSize inner_size;
  std::optional<fw::LogicalSize> min_size;
  std::optional<fw::LogicalSize> max_size;
  std::optional<fw::LogicalPosition> position;  // none: centred by the window layer
  BackgroundScript background = BackgroundScript::Transparent;
  bool resizable = false;
  std::optional<bool> maximizable;  // none: the window layer's default
  bool skip_taskbar = false;
  bool focused = true;              // window and web view alike
  NavigationFilter navigation = NavigationFilter::Overlay;
  std::optional<std::string> opening_line;  // logged with the window's URL before the build
};

// Why a build ended without a window: the icon was refused by the builder, or
// the build itself failed (a taken label: kind fw::ErrorKind::LabelTaken).
struct OverlayBuildError {
  enum class Stage { Icon, Build } stage;
  std::string text;  // the framework error's display text
  fw::ErrorKind kind = fw::ErrorKind::Other;  // and its kind
};

// The overlay's address: the site URL with the window's own path and the query
// "shell=desktop".
base::Url overlay_url(const base::Url& site, std::string_view path);

// The initialization script: the desktop-shell script, a line feed, the
// background script.
std::string overlay_init_script(BackgroundScript background);

// Builds the window; shows, moves and retries nothing. Writes only the window's
// opening line. Reading the site origin before setup and an undecodable
// built-in icon are fatal.
std::expected<fw::WebviewWindow, OverlayBuildError> build_overlay_window(const fw::AppHandle& app,
                                                                         const OverlayWindowSpec& spec);

}  // namespace tessaryn::overlays
