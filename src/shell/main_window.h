// The main window ("main") on the site's department selection page.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/url.h"
#include "framework/app.h"
#include "framework/error.h"
#include "site/window_labels.h"

namespace tessaryn::shell {

using site::kMainWindowLabel;

// The start page: the site URL with the path "/select-department" and the
// query "return=/mdt&shell=desktop"; everything else as in `site`.
base::Url main_window_url(const base::Url& site);

// Builds the main window, attaches its event handler, brings it to the front
// and logs "main window created". The build's error is returned unchanged.
fw::Result<void> open_main_window(const fw::AppHandle& app);
// Restores, shows and focuses "main" when it exists.
void show_and_focus_main_window(const fw::AppHandle& app);
// Command body: brings "main" back, or re-creates it when it is gone.
std::expected<void, std::string> focus_main_window(const fw::AppHandle& app);

}  // namespace tessaryn::shell
