// Small window-operation sequences the overlay toggles and commands share.
#pragma once

#include "framework/app.h"
#include "framework/window.h"
#include "overlays/toggles.h"

namespace tessaryn::overlays {

// Sends hide: `answer` when it was delivered, else the error's display text.
OverlayResult hide_and_answer(const fw::WebviewWindow& window, bool answer);

// Visibility, with a failed query counted as `on_failure`.
bool visible_or(const fw::WebviewWindow& window, bool on_failure);

}  // namespace tessaryn::overlays
