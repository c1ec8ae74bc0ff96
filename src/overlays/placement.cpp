/*
 * Turns a scale in thousandths into overlay sizes, finds places for them on the primary monitor
 * and applies both to a window. A place is worked out inside the monitor, held to the edge floor,
 * and only then shifted by the monitor's origin. The size passed to a position function must be
 * the one the window is pinned to, or the margins no longer fit. show_phone_overlay runs this
 * whole path for an existing window.
 */
#include "overlays/placement.h"

#include <algorithm>
#include <cmath>

#include "site/window_labels.h"
#include "site/window_lookup.h"

namespace tessaryn::overlays {
namespace {

constexpr double kEdgeFloor = 16;

double scale_of(std::uint32_t permille) { return static_cast<double>(permille) / 1000.0; }

// The larger of `value` and the floor; a value that is not a number gives the floor.
double at_least_floor(double value) { return value > kEdgeFloor ? value : kEdgeFloor; }

double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

}  // namespace

fw::LogicalSize mdt_device_size(std::uint32_t permille) {
  const double w = scale_of(permille) * 820.0;
  // The height follows the scaled width, so the proportions hold at each scale: 1000 gives 820 by
  // about 550.26.
  return {w, (1430.0 * w) / 2131.0};
}

fw::LogicalSize radio_size(std::uint32_t permille) {
  const double s = scale_of(permille);
  return {320.0 * s, 860.0 * s};
}

fw::LogicalSize phone_size(std::uint32_t permille) {
  const double s = scale_of(permille);
  return {s * 320.0, s * 653.0};
}

std::optional<fw::Monitor> read_primary_monitor(const fw::AppHandle& app) {
  auto monitor = fw::primary_monitor(app);
  if (!monitor) return std::nullopt;
  return *monitor;
}

MonitorArea logical_monitor_area(const fw::Monitor& monitor) {
  const double scale = monitor.scale_factor;
  return {{finite_or_zero(monitor.position.x / scale), finite_or_zero(monitor.position.y / scale)},
          {static_cast<double>(monitor.size.width) / scale, static_cast<double>(monitor.size.height) / scale}};
}

fw::LogicalPosition on_desktop(const MonitorArea& area, fw::LogicalPosition at) {
  return {area.origin.x + at.x, area.origin.y + at.y};
}

fw::LogicalPosition radio_position(const std::optional<fw::Monitor>& monitor, fw::LogicalSize size) {
  if (!monitor) return {20, 20};
  const auto area = logical_monitor_area(*monitor);
  // On a 1920 by 1080 monitor a 320 by 860 radio lands at (1580, 156). On one 900 high, 900 - 860
  // - 64 is -24, so y becomes 16. The floor comes before the origin, so a monitor with a negative
  // origin keeps its negative positions.
  return on_desktop(area, {at_least_floor(area.size.width - size.width - 20.0),
                           at_least_floor(area.size.height - size.height - 64.0)});
}

fw::LogicalPosition phone_position(const std::optional<fw::Monitor>& monitor, fw::LogicalSize size) {
  if (!monitor) return {40, 40};
  const auto area = logical_monitor_area(*monitor);
  // A 320 by 653 phone on a 1920 by 1080 monitor lands at (800, 213.5).
  return on_desktop(area, {at_least_floor((area.size.width - size.width) * 0.5),
                           at_least_floor((area.size.height - size.height) * 0.5)});
}

void pin_window_size(const fw::WebviewWindow& window, fw::LogicalSize size) {
  (void)fw::send_window_message(window, fw::set_window_size(size));
  (void)fw::send_window_message(window, fw::set_window_min_size(fw::Size{size}));
  (void)fw::send_window_message(window, fw::set_window_max_size(fw::Size{size}));
}

void pin_window_size_at(const fw::WebviewWindow& window, fw::LogicalSize size, fw::LogicalPosition position) {
  pin_window_size(window, size);
  (void)fw::send_window_message(window, fw::set_window_position(position));
}

bool show_phone_overlay(const fw::AppHandle& app, double width, double height, bool focus) {
  const auto window = site::find_webview_window(app, site::kPhoneOverlayLabel);
  if (!window) return false;
  const fw::LogicalSize size{width, height};
  // Size and place are sent before the show, so a hidden window does not first appear where it
  // was.
  pin_window_size_at(*window, size, phone_position(read_primary_monitor(app), size));
  (void)site::bring_up(*window, site::BringUpOrder::ShowFirst, focus);
  return true;
}

}  // namespace tessaryn::overlays
