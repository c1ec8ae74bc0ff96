#include "overlays/hud_ensure.h"

#include "site/window_lookup.h"

namespace tessaryn::overlays {

OverlayResult ensure_hud(const fw::AppHandle& app, const HudEnsureSteps& steps) {
  std::lock_guard held(steps.lock);
  if (auto existing = site::find_webview_window(app, steps.label)) {
    steps.refresh(*existing);
    return false;
  }
  auto built = build_overlay_window(app, steps.spec());
  if (built) {
    if (steps.after_build) steps.after_build(*built);
    return true;
  }
  if (built.error().stage == OverlayBuildError::Stage::Icon) return std::unexpected(built.error().text);
  if (built.error().kind != fw::ErrorKind::LabelTaken) return std::unexpected(built.error().text);
  // The label can be held by a strip the lookup did not see, such as one
  // built outside this command or still being taken down.
  if (auto existing = site::find_webview_window(app, steps.label)) {
    steps.refresh(*existing);
    return false;
  }
  return std::unexpected(built.error().text);
}

}  // namespace tessaryn::overlays
