// The sizes a window icon is handed to the desktop in. A window manager reads
// the icon from a property on the window, and GDK leaves out every image that
// does not fit in one X request: a 512 x 512 icon alone never arrives, so the
// taskbar and the window switcher show none. The desktop asks for 16 to 256
// pixels; each size is scaled from the source once.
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

}  // namespace tessaryn::linux_backend
