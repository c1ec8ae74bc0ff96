// The scripts every window's main frame runs before the page's own scripts.
#pragma once

#include <string>
#include <string_view>

namespace tessaryn::site {

extern const std::string_view DESKTOP_SHELL_SCRIPT;
extern const std::string_view DARK_BACKGROUND_SCRIPT;
extern const std::string_view TRANSPARENT_BG_SCRIPT;
extern const std::string_view TRANSPARENT_BG_NO_MENU_SCRIPT;

// DESKTOP_SHELL_SCRIPT, a line feed, then `background`.
std::string shell_script_with(std::string_view background);

// DESKTOP_SHELL_SCRIPT, a line feed, then the background script of the window
// `label`: dark for "main", transparent without a context menu for "gps-hud",
// "radio-overlay" and "phone-overlay", transparent for every other overlay.
std::string init_script_for(std::string_view label);

}  // namespace tessaryn::site
