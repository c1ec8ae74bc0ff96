// Finding an overlay window by label.
#pragma once

#include <optional>
#include <string_view>

#include "framework/app.h"
#include "framework/window.h"

namespace tessaryn::overlays {

// The window labelled exactly `label` (byte for byte), or none: a direct
// lookup first, then a scan of a snapshot of all windows.
std::optional<fw::WebviewWindow> find_webview_window(const fw::AppHandle& app, std::string_view label);

// The window with exactly this label in a snapshot of all windows (the scan
// alone, without the direct lookup).
std::optional<fw::WebviewWindow> find_in_snapshot(const fw::AppHandle& app, std::string_view label);

}  // namespace tessaryn::overlays
