// The window icon built into the program (icons/icon.png, 512 x 512 RGBA).
#pragma once

#include <cstdint>
#include <span>

#include "base/image.h"

namespace tessaryn::site {

std::span<const std::uint8_t> WINDOW_ICON_PNG();
// Decodes the icon afresh; fatal "icons/icon.png: <decoder error>" on failure.
base::Image decode_window_icon();

}  // namespace tessaryn::site
