/*
 * Builds or refreshes the HUD strips by pairing a constant window description with a size and
 * handing both, wrapped in callbacks, to ensure_hud together with the strip's own lock. ensure_hud
 * calls the spec callback when the label lookup finds no window, and the refresh callback when it
 * finds one. The strips differ mainly in what follows a build: click-through alone, the full
 * refresh, or nothing. The callbacks hold the app by reference, which works because ensure_hud
 * runs them before it returns.
 */
#include "overlays/hud_commands.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "overlays/hud_ensure.h"
#include "overlays/hud_placement.h"
#include "overlays/overlay_window.h"
#include "site/window_labels.h"

namespace tessaryn::overlays {

// ensure_hud runs its callbacks while holding the lock, and std::mutex is not recursive, so a
// callback must not call the ensure command of its own strip.
std::mutex GPS_HUD_LOCK;
std::mutex LOCATION_HUD_LOCK;
std::mutex SIGNAL_HUD_LOCK;
std::mutex DISPATCH_HUD_LOCK;
std::mutex RADIO_PRESENCE_HUD_LOCK;
std::mutex BODYCAM_HUD_LOCK;

namespace {

// What one strip's window is built from, beside its size and place.
struct StripWindow {
  // Picks the placement rule in hud_position. It has to name the same strip as the label, or a new
  // window would open in another strip's place.
  HudStrip strip;
  // The three views own no text, so they must point at text that lives as long as the program;
  // strip_spec copies them into the strings of the window spec.
  std::string_view label;
  std::string_view path;
  std::string_view title;
  fw::LogicalSize min_size;
  fw::LogicalSize max_size;
  // Last with a default, so a description that leaves it out gets the plain transparent script;
  // GPS alone names another one.
  BackgroundScript background = BackgroundScript::Transparent;
};

constexpr StripWindow kGps{HudStrip::Gps,           site::kGpsHudLabel, "/mdt/gps-hud", "Tessaryn GPS",
                           {240, 240},              {520, 520},    BackgroundScript::TransparentNoMenu};
constexpr StripWindow kLocation{HudStrip::Location, site::kLocationHudLabel, "/mdt/location-hud", "Tessaryn Location",
                                {220, 72},          {300, 240}};
constexpr StripWindow kSignal{HudStrip::Signal, site::kSignalHudLabel, "/mdt/signal-hud", "Tessaryn Signal",
                              {360, 56},        {520, 96}};
constexpr StripWindow kDispatch{HudStrip::Dispatch, site::kDispatchHudLabel, "/mdt/dispatch-hud", "Tessaryn Dispatch",
                                {280, 120},         {340, 280}};
constexpr StripWindow kRadioPresence{HudStrip::RadioPresence, site::kRadioPresenceHudLabel, "/mdt/radio-presence-hud",
                                     "Tessaryn Radio",        {240, 72},            {300, 420}};
constexpr StripWindow kBodycam{HudStrip::Bodycam, site::kBodycamHudLabel, "/mdt/bodycam-hud", "Tessaryn Bodycam",
                               {260, 88},         {340, 200}};

constexpr fw::LogicalSize kGpsSize{220, 220};
constexpr fw::LogicalSize kLocationSize{268, 172};
constexpr fw::LogicalSize kSignalSize{480, 96};
constexpr fw::LogicalSize kDispatchSize{300, 216};
// A width alone, because the height of this strip comes with the call and passes through
// radio_presence_hud_height.
constexpr double kRadioPresenceWidth = 280;
constexpr fw::LogicalSize kBodycamSize{300, 128};

// Strips are shown without being activated, stay on top, have no taskbar
// button and cannot be resized by the user.
OverlayWindowSpec strip_spec(const fw::AppHandle& app, const StripWindow& strip, fw::LogicalSize size) {
  OverlayWindowSpec spec;
  spec.label = std::string(strip.label);
  spec.path = std::string(strip.path);
  spec.title = std::string(strip.title);
  spec.inner_size = size;
  spec.min_size = strip.min_size;
  spec.max_size = strip.max_size;
  // Uses the size passed in, the same one as inner_size, because right-aligned, centred and
  // bottom-aligned places depend on it. The monitor is read here, at build time, not when the
  // description is defined.
  spec.position = hud_position(strip.strip, primary_monitor_area(app), size.width, size.height);
  spec.background = strip.background;
  spec.resizable = false;
  spec.skip_taskbar = true;
  spec.focused = false;
  spec.navigation = NavigationFilter::Overlay;
  return spec;
}

// The result is dropped, so a strip that could not be switched to click-through still counts as
// built and the command answers true.
void make_click_through(const fw::WebviewWindow& window) {
  (void)fw::send_window_message(window, fw::set_ignore_cursor_events(true));
}

}  // namespace

OverlayResult ensure_gps_hud_overlay(const fw::AppHandle& app) {
  auto refresh = [&app](const fw::WebviewWindow& w) { place_gps_hud(app, w, kGpsSize.width); };
  // A new strip already has its size and place from the spec, so click-through is the one thing
  // left to send. The lambda with strip_spec runs under the lock, and not at all when the strip
  // exists.
  return ensure_hud(app, {GPS_HUD_LOCK, kGps.label, [&app] { return strip_spec(app, kGps, kGpsSize); }, refresh,
                          make_click_through});
}

OverlayResult ensure_location_hud_overlay(const fw::AppHandle& app) {
  auto refresh = [&app](const fw::WebviewWindow& w) {
    place_location_hud(app, w, kLocationSize.width, kLocationSize.height);
  };
  // The same callback serves both cases, so a new strip has its size and place sent a second time,
  // followed by click-through and show.
  return ensure_hud(app, {LOCATION_HUD_LOCK, kLocation.label,
                          [&app] { return strip_spec(app, kLocation, kLocationSize); }, refresh, refresh});
}

OverlayResult ensure_signal_hud_overlay(const fw::AppHandle& app) {
  auto refresh = [&app](const fw::WebviewWindow& w) {
    place_signal_hud(app, w, kSignalSize.width, kSignalSize.height);
  };
  return ensure_hud(app, {SIGNAL_HUD_LOCK, kSignal.label, [&app] { return strip_spec(app, kSignal, kSignalSize); },
                          refresh, make_click_through});
}

OverlayResult ensure_dispatch_hud_overlay(const fw::AppHandle& app) {
  auto refresh = [&app](const fw::WebviewWindow& w) {
    place_dispatch_hud(app, w, kDispatchSize.width, kDispatchSize.height);
  };
  // A null pointer makes an empty std::function, which ensure_hud tests before calling.
  return ensure_hud(app, {DISPATCH_HUD_LOCK, kDispatch.label,
                          [&app] { return strip_spec(app, kDispatch, kDispatchSize); }, refresh, nullptr});
}

double radio_presence_hud_height(std::optional<double> height) {
  // The bounds equal the minimum and maximum heights in kRadioPresence, so the requested size
  // stays within the window's limits. No value gives 280, 50 gives 72 and 600 gives 420.
  return std::clamp(height.value_or(280.0), 72.0, 420.0);
}

OverlayResult ensure_radio_presence_hud_overlay(const fw::AppHandle& app, std::optional<double> height) {
  // Computed once and captured by value, so the build and the refresh agree on the height. An
  // existing strip is resized to the height of the latest call; a call without one puts it back to
  // 280.
  const fw::LogicalSize size{kRadioPresenceWidth, radio_presence_hud_height(height)};
  auto refresh = [&app, size](const fw::WebviewWindow& w) { place_radio_presence_hud(app, w, size.width, size.height); };
  return ensure_hud(app, {RADIO_PRESENCE_HUD_LOCK, kRadioPresence.label,
                          [&app, size] { return strip_spec(app, kRadioPresence, size); }, refresh, refresh});
}

OverlayResult ensure_bodycam_hud_overlay(const fw::AppHandle& app) {
  // A fresh strip gets the same refresh as an existing one: click-through at once.
  auto place = [&app](const fw::WebviewWindow& w) {
    place_bodycam_hud(app, w, kBodycamSize.width, kBodycamSize.height);
  };
  // A build reads the primary monitor twice, once for the spec and again in the refresh that
  // follows.
  return ensure_hud(app, {BODYCAM_HUD_LOCK, kBodycam.label,
                          [&app] { return strip_spec(app, kBodycam, kBodycamSize); }, place, place});
}

}  // namespace tessaryn::overlays
