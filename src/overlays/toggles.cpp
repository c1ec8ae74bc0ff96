/*
 * Opens the overlay windows and puts them away again, in one of two ways. The MDT device, the Lens
 * and the mini MDT go through run_closing_toggle, which closes the open window or builds a fresh
 * one from a spec. The radio and the phone are hidden instead, and the same window is later pinned
 * to the current scale and shown again. Both ways first look the window up by its label; the radio
 * and phone paths also cope with another call taking that label before their own build.
 * global_overlay_toggle_task leads a toggle key to one of these functions and logs a failure.
 */
#include "overlays/toggles.h"

#include <functional>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "overlays/opacity.h"
#include "overlays/overlay_scales.h"
#include "overlays/overlay_window.h"
#include "overlays/placement.h"
#include "overlays/window_ops.h"
#include "site/window_labels.h"
#include "site/window_lookup.h"

namespace tessaryn::overlays {
namespace {

// The overlays that open on one toggle and close on the next, and what they log.
struct ClosingToggle {
  // These views do not own their text, so it must outlive the struct, which the toggles below keep
  // for the rest of the run.
  std::string_view label;
  std::string_view invoked_line;
  std::string_view closing_line;
  // Logged only for a failure in the Build stage; a failure in another stage is returned without
  // this line.
  std::string_view failed_prefix;
  // Ends inside an open bracket: the log line adds the built window's label and the closing
  // bracket.
  std::string_view built_prefix;
  std::function<OverlayWindowSpec()> make_spec;  // read when opening, not before
  // Called once for each window built, after it has been asked to show and take focus.
  std::function<void(const fw::WebviewWindow&)> after_build;
};

OverlayResult run_closing_toggle(const fw::AppHandle& app, const ClosingToggle& toggle) {
  base::eprint(toggle.invoked_line);
  if (auto open = site::find_webview_window(app, toggle.label, site::Lookup::Snapshot)) {
    base::eprint(toggle.closing_line);
    // Only a failure to post the request is reported. The answer does not wait for the window to
    // go, so it may still exist when false is returned.
    if (auto closed = fw::post_event_loop_message(*open, fw::close_window()); !closed) {
      return std::unexpected(fw::error_text(closed.error()));
    }
    return false;
  }
  auto built = build_overlay_window(app, toggle.make_spec());
  if (!built) {
    if (built.error().stage == OverlayBuildError::Stage::Build) {
      base::eprint(std::string(toggle.failed_prefix) + built.error().text);
    }
    return std::unexpected(std::move(built.error().text));
  }
  base::eprint(std::string(toggle.built_prefix) + built->label() + ")");
  (void)site::bring_up(*built, site::BringUpOrder::ShowFirst, true);
  toggle.after_build(*built);
  return true;
}

// Unless an OverlayWindowSpec says otherwise: centred, not resizable, with a taskbar button,
// focused, transparent background, the overlay navigation rule.
OverlayWindowSpec mdt_device_spec() {
  // The scale is read once, so the three sizes set from it agree even if the scale changes
  // meanwhile. Equal minimum and maximum sizes keep the window at that size.
  const auto size = mdt_device_size(MDT_DEVICE_SCALE_PERMILLE.load());
  OverlayWindowSpec spec;
  spec.label = site::kMdtDeviceOverlayLabel;
  spec.path = "/mdt/device-overlay";
  spec.title = "Veskar MDT";
  spec.inner_size = size;
  spec.min_size = size;
  spec.max_size = size;
  spec.maximizable = false;
  spec.navigation = NavigationFilter::MdtDevice;
  spec.opening_line = "[tessaryn-overlay] opening mdt device overlay at ";
  return spec;
}

// The Lens and the mini MDT: resizable above a minimum, without a maximum.
OverlayWindowSpec resizable_overlay_spec(std::string label, std::string path, std::string title,
                                         fw::LogicalSize size, fw::LogicalSize min_size, NavigationFilter navigation,
                                         std::string opening_line) {
  // No maximum or position is set here, so the spec's defaults stand for both.
  OverlayWindowSpec spec;
  spec.label = std::move(label);
  spec.path = std::move(path);
  spec.title = std::move(title);
  spec.inner_size = size;
  spec.min_size = min_size;
  spec.resizable = true;
  spec.navigation = navigation;
  spec.opening_line = std::move(opening_line);
  return spec;
}

OverlayWindowSpec veskar_lens_spec() {
  return resizable_overlay_spec(std::string(site::kVeskarLensOverlayLabel), "/mdt/veskar-lens", "Veskar Lens",
                                {1000.0, 640.0}, {380.0, 420.0}, NavigationFilter::Overlay,
                                "[veskar-lens] opening overlay at ");
}

OverlayWindowSpec mini_mdt_spec() {
  return resizable_overlay_spec(std::string(site::kMiniMdtOverlayLabel), "/mdt/mini-overlay", "Tessaryn Overlay",
                                {380.0, 540.0}, {280.0, 320.0}, NavigationFilter::LoggedOverlay,
                                "[tessaryn-overlay] opening mini overlay at ");
}

// The radio and the phone: pinned to one size at a given place, no taskbar
// button, no context menu.
OverlayWindowSpec pinned_overlay_spec(std::string label, std::string path, std::string title, fw::LogicalSize size,
                                      fw::LogicalPosition position, bool focus) {
  OverlayWindowSpec spec;
  spec.label = std::move(label);
  spec.path = std::move(path);
  spec.title = std::move(title);
  spec.inner_size = size;
  spec.min_size = size;
  spec.max_size = size;
  // Replaces the default centring. The phone is centred too, but by phone_position, which also
  // applies the edge floor.
  spec.position = position;
  spec.background = BackgroundScript::TransparentNoMenu;
  spec.skip_taskbar = true;
  // Set in either case because the default is a focused window, and the phone may have to open
  // without taking focus.
  spec.focused = focus;
  return spec;
}

OverlayWindowSpec radio_spec(fw::LogicalSize size, fw::LogicalPosition position) {
  return pinned_overlay_spec(std::string(site::kRadioOverlayLabel), "/mdt/radio-overlay", "Tessaryn Radio Overlay",
                             size, position, true);
}

OverlayWindowSpec phone_spec(fw::LogicalSize size, fw::LogicalPosition position, bool focus) {
  return pinned_overlay_spec(std::string(site::kPhoneOverlayLabel), "/mdt/phone-overlay", "Tessaryn Phone", size,
                             position, focus);
}

}  // namespace

OverlayResult toggle_mdt_device_window(fw::AppHandle app) {
  // Built on the first call and kept. It holds the function that makes the spec, not a finished
  // spec, so each opening uses the scale of that moment.
  static const ClosingToggle toggle{
      site::kMdtDeviceOverlayLabel,
      "[tessaryn-overlay] toggle mdt device invoked",
      "[tessaryn-overlay] mdt device overlay found -> closing",
      "[tessaryn-overlay] mdt device BUILD FAILED: ",
      "[tessaryn-overlay] mdt device overlay built (label=",
      mdt_device_spec,
      attach_mdt_device_focus,
  };
  return run_closing_toggle(app, toggle);
}

OverlayResult toggle_veskar_lens_window(fw::AppHandle app) {
  static const ClosingToggle toggle{
      site::kVeskarLensOverlayLabel,
      "[veskar-lens] toggle invoked",
      "[veskar-lens] existing overlay found -> closing",
      "[veskar-lens] BUILD FAILED: ",
      "[veskar-lens] overlay window built (label=",
      veskar_lens_spec,
      [](const fw::WebviewWindow& w) { attach_focus_opacity(w, kFadedOverlayAlpha); },
  };
  return run_closing_toggle(app, toggle);
}

OverlayResult toggle_mini_mdt_overlay(fw::AppHandle app) {
  static const ClosingToggle toggle{
      site::kMiniMdtOverlayLabel,
      "[tessaryn-overlay] toggle invoked",
      "[tessaryn-overlay] existing overlay found -> closing",
      "[tessaryn-overlay] BUILD FAILED: ",
      "[tessaryn-overlay] mini overlay window built (label=",
      mini_mdt_spec,
      [](const fw::WebviewWindow& w) { attach_focus_opacity(w, kFadedOverlayAlpha); },
  };
  return run_closing_toggle(app, toggle);
}

OverlayResult toggle_radio_window(fw::AppHandle app) {
  // Read on each call, so a radio hidden at one scale comes back at the present one. At 500 it is
  // 160 by 430, which on a 1920 by 1080 monitor puts it at (1740, 586).
  const auto size = radio_size(RADIO_SCALE_PERMILLE.load());
  if (auto window = site::find_webview_window(app, site::kRadioOverlayLabel)) {
    // A failed query counts as visible, so the toggle then tries to hide the window. If that fails
    // too, the caller gets the error text.
    if (visible_or(*window, true)) return hide_and_answer(*window, false);
    pin_window_size_at(*window, size, radio_position(read_primary_monitor(app), size));
    (void)site::bring_up(*window, site::BringUpOrder::ShowFirst, true);
    return true;
  }
  auto built = build_overlay_window(app, radio_spec(size, radio_position(read_primary_monitor(app), size)));
  if (built) {
    (void)site::bring_up(*built, site::BringUpOrder::ShowFirst, true);
    return true;
  }
  if (built.error().kind == fw::ErrorKind::LabelTaken) {
    // Another call has just built it: show that one as it is.
    if (auto existing = site::find_webview_window(app, site::kRadioOverlayLabel)) {
      (void)site::bring_up(*existing, site::BringUpOrder::ShowFirst, true);
      return true;
    }
  }
  // Reached for other build failures, and also when the label was taken but its window can no
  // longer be found; the build's own error is returned in both cases.
  return std::unexpected(std::move(built.error().text));
}

// Does not look for an existing window first; both callers do that. The focus wish goes into the
// spec and into bring_up, so the two steps agree.
OverlayResult create_phone_window(const fw::AppHandle& app, bool focus) {
  const auto size = phone_size(PHONE_SCALE_PERMILLE.load());
  auto built = build_overlay_window(app, phone_spec(size, phone_position(read_primary_monitor(app), size), focus));
  if (built) {
    (void)site::bring_up(*built, site::BringUpOrder::ShowFirst, focus);
    return true;
  }
  if (built.error().kind == fw::ErrorKind::LabelTaken) {
    // Unlike the radio's path for a taken label, this also pins the size and centres the window
    // again.
    return show_phone_overlay(app, size.width, size.height, focus);
  }
  return std::unexpected(std::move(built.error().text));
}

OverlayResult toggle_phone_window(fw::AppHandle app) {
  // Used only when a hidden phone is shown again; create_phone_window reads the scale itself.
  const auto size = phone_size(PHONE_SCALE_PERMILLE.load());
  auto window = site::find_webview_window(app, site::kPhoneOverlayLabel);
  if (!window) return create_phone_window(app, true);
  if (visible_or(*window, true)) return hide_and_answer(*window, false);
  // The window is looked up once more inside, so false can also mean that it vanished after the
  // lookup above.
  return show_phone_overlay(app, size.width, size.height, true);
}

void global_overlay_toggle_task(OverlayToggleTaskState state) {
  std::string_view prefix;
  // Starts out holding false, not an error.
  OverlayResult result;
  switch (state.which) {
    case OverlayToggle::MdtDevice:
      prefix = "[tessaryn-overlay] global MDT toggle failed: ";
      // The handle may be moved in each case because only one case runs.
      result = toggle_mdt_device_window(std::move(state.app));
      break;
    case OverlayToggle::Radio:
      prefix = "[tessaryn-overlay] global radio toggle failed: ";
      result = toggle_radio_window(std::move(state.app));
      break;
    case OverlayToggle::VeskarLens:
      prefix = "[veskar-lens] global toggle failed: ";
      result = toggle_veskar_lens_window(std::move(state.app));
      break;
    case OverlayToggle::Phone:
      prefix = "[tessaryn-overlay] global phone toggle failed: ";
      result = toggle_phone_window(std::move(state.app));
      break;
    // The enum has a fixed byte type and can hold values without a name: 0 or 5, for example, ends
    // here with no toggle and no log line.
    default:
      return;
  }
  // A Build failure of a closing toggle was already logged by run_closing_toggle, so it appears
  // twice, under different prefixes.
  if (!result) base::eprint(std::string(prefix) + result.error());
}

}  // namespace tessaryn::overlays
