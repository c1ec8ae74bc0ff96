// The sizes a window icon is handed to the desktop in, and the property that
// hands it over. A window manager reads the icon from a property on the
// window, which must fit in one X request: a 512 x 512 icon alone never
// arrives, so the taskbar and the window switcher would show none. The
// desktop asks for 16 to 256 pixels; each size is scaled from the source once.
#pragma once

#include <cstdint>
#include <vector>

#include "base/image.h"

namespace tessaryn::linux_backend {

// Largest side of an icon handed to the desktop.
inline constexpr std::uint32_t kLargestIconSide = 256;

// `source` in the sizes the desktop shows (16 to 256 pixels on the longer
// side, never larger than the source), smallest first, each keeping the
// source's proportions. A source no larger than 256 is among them as it is.
// Empty for an empty source.
std::vector<base::Image> icon_sizes(const base::Image& source);

// The icon's `sizes` (smallest first, as icon_sizes gives them) as the
// desktop's icon property holds them, in the values Xlib takes for a 32-bit
// property: for each size the width and the height, then the pixels as
// 0xAARRGGBB, rows from the top. A size that would take the property past
// `max_values` values is left out, and so are the larger ones: the property
// must fit in one X request. Empty for no sizes.
std::vector<unsigned long> icon_property(const std::vector<base::Image>& sizes, std::size_t max_values);

}  // namespace tessaryn::linux_backend
