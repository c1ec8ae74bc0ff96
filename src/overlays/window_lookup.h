// Finding an overlay window by label, and telling a label conflict from other
// build failures.
#pragma once

#include <optional>
#include <string_view>

#include "framework/app.h"
#include "framework/window.h"

namespace tessaryn::overlays {

// The window labelled exactly `label` (byte for byte), or none: a direct
// lookup first, then a scan of a snapshot of all windows.
std::optional<fw::WebviewWindow> find_webview_window(const fw::AppHandle& app, std::string_view label);

// True when a build error's text says the label is taken ("already exists").
bool contains_already_exists(std::string_view error_text);

}  // namespace tessaryn::overlays
