// The procedure every HUD ensure command follows. Under the strip's own
// creation lock: refresh the strip when it exists; otherwise build it, run the
// strip's step after a build, and take a build refused because the label is
// taken as a sign that the strip exists. The lock is released before the
// caller answers, also when a fatal condition ends the task.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "framework/app.h"
#include "framework/window.h"
#include "overlays/overlay_window.h"
#include "overlays/toggles.h"

namespace tessaryn::overlays {

struct HudEnsureSteps {
  std::mutex& lock;
  std::string_view label;
  // The strip's particulars, worked out under the lock (its place reads the
  // primary monitor).
  std::function<OverlayWindowSpec()> spec;
  // Puts an existing strip back into its size and place, click-through, shown.
  std::function<void(const fw::WebviewWindow&)> refresh;
  // Sent to a strip this call built; none: nothing is sent.
  std::function<void(const fw::WebviewWindow&)> after_build;
};

// True: this call built the strip. False: the strip existed and was refreshed.
// Otherwise the display text of a refused icon or a failed build.
OverlayResult ensure_hud(const fw::AppHandle& app, const HudEnsureSteps& steps);

}  // namespace tessaryn::overlays
