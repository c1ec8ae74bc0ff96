// The bodycam strip's ensure command.
#include <mutex>

#include "overlays/hud_ensure.h"
#include "overlays/hud_placement.h"
#include "overlays/overlay_commands.h"
#include "overlays/overlay_window.h"

namespace tessaryn::overlays {
namespace {

// ensure_hud holds this from the label lookup until the build and its follow-up step end, so two
// calls at once cannot both find no strip and both build one.
std::mutex BODYCAM_HUD_LOCK;

constexpr fw::LogicalSize kBodycamSize{300, 128};

OverlayWindowSpec bodycam_spec(const fw::AppHandle& app) {
  OverlayWindowSpec spec;
  spec.label = "bodycam-hud";
  spec.path = "/mdt/bodycam-hud";
  spec.title = "Tessaryn Bodycam";
  spec.inner_size = kBodycamSize;
  spec.min_size = fw::LogicalSize{260, 88};
  spec.max_size = fw::LogicalSize{340, 200};
  // Worked out for the same size the window opens with. On a 1920 wide monitor x is 1920 - 300 -
  // 16 = 1604 and y is 16, before the monitor's origin is added.
  spec.position =
      hud_position(HudStrip::Bodycam, primary_monitor_area(app), kBodycamSize.width, kBodycamSize.height);
  spec.skip_taskbar = true;
  // The strip must not take the focus from the window the user is working in.
  spec.focused = false;
  return spec;
}

}  // namespace

OverlayResult ensure_bodycam_hud_overlay(const fw::AppHandle& app) {
  // A fresh strip gets the same refresh as an existing one: click-through at once.
  auto place = [&app](const fw::WebviewWindow& w) {
    place_bodycam_hud(app, w, kBodycamSize.width, kBodycamSize.height);
  };
  return ensure_hud(app, {BODYCAM_HUD_LOCK, "bodycam-hud", [&app] { return bodycam_spec(app); }, place, place});
}

}  // namespace tessaryn::overlays
