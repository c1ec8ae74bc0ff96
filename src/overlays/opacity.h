// Layered opacity of an overlay window, and the fade while it lacks the focus.
// Nothing here reports a failure: a window whose native handle cannot be had
// keeps its opacity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/window.h"

namespace tessaryn::overlays {

inline constexpr std::uint8_t kOpaqueAlpha = 255;
inline constexpr std::uint8_t kFadedOverlayAlpha = 102;    // mini MDT and Lens
inline constexpr std::uint8_t kFadedMdtDeviceAlpha = 128;
inline constexpr std::string_view kMdtDeviceActiveClass = "mdt-device-overlay-active";

// Makes the window layered when it is not, then sets its alpha. Any thread.
void set_window_opacity(const fw::WebviewWindow& window, std::uint8_t alpha);

// Opaque now; `unfocused_alpha` whenever the window loses the focus, 255 when
// it gains it.
void attach_focus_opacity(const fw::WebviewWindow& window, std::uint8_t unfocused_alpha);

// The MDT device's look: opaque with the page class on now; 128 without the
// class while unfocused, 255 with it while focused. Each document the window
// finishes loading gets the class when the window has the focus then.
void attach_mdt_device_focus(const fw::WebviewWindow& window);

// The script that forces the page class on or off.
std::string document_class_script(bool on);
void set_document_class(const fw::WebviewWindow& window, bool on);

}  // namespace tessaryn::overlays
