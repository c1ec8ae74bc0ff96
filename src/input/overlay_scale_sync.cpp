/*
 * Carries the three overlay scales from the settings to the overlay windows: each member is read
 * as a double, clamped, and rounded to thousandths, and the three results are compared with the
 * set applied last. On a change the shared permille values are stored first, because
 * rescale_open_overlays reads them back to size the open windows. The new set is remembered and
 * logged last.
 */
#include "input/overlay_scale_sync.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "overlays/overlay_scales.h"
#include "overlays/placement.h"
#include "site/window_labels.h"
#include "site/window_lookup.h"

namespace tessaryn::input {
namespace {

std::mutex overlay_scale_mutex;
// Kept in thousandths, so a change that rounds away, such as 1.2001 to 1.2004, counts as none.
// Empty until the first set is applied.
std::optional<OverlayScales> LAST_APPLIED_SCALES;

// A value whose digits are valid but too large or too small for a double:
// read again by the C library, which gives infinity or zero for it.
double out_of_range_value(std::string_view digits) {
#ifdef _WIN32
  static const _locale_t c_locale = _create_locale(LC_ALL, "C");
  // The fixed C locale keeps the decimal point a dot whatever the process locale is; the copy
  // supplies the terminating null that a string_view lacks.
  return _strtod_l(std::string(digits).c_str(), nullptr, c_locale);
#else
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(std::string(digits).c_str(), nullptr, c_locale);
#endif
}

}  // namespace

// Reads the whole text as one decimal number or gives none; white space is not skipped, so " 1.5"
// fails. The sign is taken off by hand because from_chars accepts no leading plus: "+1.5" gives
// 1.5.
std::optional<double> parse_scale_text(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars would take a second sign, and a "nan(...)" payload.
  if (body.empty() || body.front() == '+' || body.front() == '-' || body.find('(') != std::string_view::npos)
    return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Tested before the error code, since from_chars also sets end past the digits of an
  // out-of-range value: "1e999" goes on to become infinity, "1e999x" is refused.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    value = out_of_range_value(body);
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// A missing or unreadable member counts as 1.0. The result is not yet limited: "inf" and "nan"
// come through as such and are left to clamp_overlay_scale.
double scale_member(const HotkeySettings& settings, const char* name) {
  const auto it = settings.find(name);
  if (it == settings.end()) return 1.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return parse_scale_text(it->get_ref<const std::string&>()).value_or(1.0);
  return 1.0;
}

double clamp_overlay_scale(double scale) {
  // NaN compares false with both limits and would otherwise reach the integer conversion in
  // scale_permille.
  if (std::isnan(scale)) return 1.0;
  if (scale < kMinOverlayScale) return kMinOverlayScale;
  if (scale > kMaxOverlayScale) return kMaxOverlayScale;
  return scale;
}

std::uint32_t scale_permille(double scale) {
  // Clamping here as well bounds the value before the cast for a caller that has not done so.
  // Within the limits, 1.2346 becomes 1235.
  return static_cast<std::uint32_t>(std::round(clamp_overlay_scale(scale) * 1000.0));
}

void rescale_open_overlays(const fw::AppHandle& app) {
  if (auto mdt = site::find_webview_window(app, site::kMdtDeviceOverlayLabel)) {
    overlays::pin_window_size(*mdt, overlays::mdt_device_size(overlays::MDT_DEVICE_SCALE_PERMILLE.load()));
  }
  if (auto radio = site::find_webview_window(app, site::kRadioOverlayLabel)) {
    // Read once, so the size and the position derived from it agree. Radio and phone are placed
    // anew because their position depends on their size; the MDT window is only resized.
    const std::uint32_t permille = overlays::RADIO_SCALE_PERMILLE.load();
    const auto monitor = overlays::read_primary_monitor(app);
    const fw::LogicalSize size = overlays::radio_size(permille);
    overlays::pin_window_size_at(*radio, size, overlays::radio_position(monitor, size));
  }
  if (auto phone = site::find_webview_window(app, site::kPhoneOverlayLabel)) {
    const std::uint32_t permille = overlays::PHONE_SCALE_PERMILLE.load();
    const auto monitor = overlays::read_primary_monitor(app);
    const fw::LogicalSize size = overlays::phone_size(permille);
    overlays::pin_window_size_at(*phone, size, overlays::phone_position(monitor, size));
  }
}

void sync_overlay_window_scales(const fw::AppHandle& app, double mdt_scale, double radio_scale,
                                double phone_scale) {
  const OverlayScales next{scale_permille(mdt_scale), scale_permille(radio_scale), scale_permille(phone_scale)};
  {
    const auto lock = lock_named(overlay_scale_mutex, "overlay scale mutex");
    // An unchanged set leaves the windows untouched by repeated polls.
    if (LAST_APPLIED_SCALES == next) return;
  }
  overlays::MDT_DEVICE_SCALE_PERMILLE.store(next.mdt);
  overlays::RADIO_SCALE_PERMILLE.store(next.radio);
  overlays::PHONE_SCALE_PERMILLE.store(next.phone);
  rescale_open_overlays(app);

  const auto lock = lock_named(overlay_scale_mutex, "overlay scale mutex");
  // Recorded whether or not any overlay was open, as the stored permille values hold the new
  // scales either way.
  LAST_APPLIED_SCALES = next;
  base::eprint(fmt::format("[tessaryn-desktop] overlay window scales synced (mdt={:.2f}, radio={:.2f}, phone={:.2f})",
                           next.mdt / 1000.0, next.radio / 1000.0, next.phone / 1000.0));
}

// Settings without scale members ask for 1.0 three times, which resets overlays scaled earlier.
void apply_overlay_scales_setting(const fw::AppHandle& app, const HotkeySettings& settings) {
  sync_overlay_window_scales(app, clamp_overlay_scale(scale_member(settings, "mdtScale")),
                             clamp_overlay_scale(scale_member(settings, "radioScale")),
                             clamp_overlay_scale(scale_member(settings, "phoneScale")));
}

}  // namespace tessaryn::input
