// Finding a window by its label, and bringing one to the front: the one way
// each is done for every window of the program.
#pragma once

#include <optional>
#include <string_view>

#include "framework/app.h"
#include "framework/error.h"
#include "framework/window.h"

namespace tessaryn::site {

// How a window is looked up by its label.
enum class Lookup {
  DirectThenSnapshot,  // the framework's lookup by label, then a scan of a snapshot of all windows
  Snapshot,            // the scan of a snapshot of all windows alone
};

// The window labelled exactly `label` (byte for byte), or none.
std::optional<fw::WebviewWindow> find_webview_window(const fw::AppHandle& app, std::string_view label,
                                                     Lookup lookup = Lookup::DirectThenSnapshot);

// Which of show and unminimize bring_up sends first.
enum class BringUpOrder { ShowFirst, UnminimizeFirst };

// Sends show and unminimize in `order`, then focus when `focus`, through
// send_window_message, each whatever became of the one before. The errors of
// show and unminimize are dropped; the focus's is the result (success when no
// focus was asked for).
fw::Result<void> bring_up(const fw::WebviewWindow& window, BringUpOrder order, bool focus);

}  // namespace tessaryn::site
