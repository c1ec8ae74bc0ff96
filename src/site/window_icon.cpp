/*
 * Gives access to the PNG bytes linked into the program and decodes them into an image on request.
 */
#include "site/window_icon.h"

#include <cstddef>
#include <string>

#include "framework/error.h"

namespace tessaryn::site {
namespace embedded {
// Generated at build time from icons/icon.png.
extern const std::uint8_t window_icon_png[];
// Needed because the array is declared without a bound, so its length is unknown here.
extern const std::size_t window_icon_png_size;
}  // namespace embedded

std::span<const std::uint8_t> WINDOW_ICON_PNG() {
  return {embedded::window_icon_png, embedded::window_icon_png_size};
}

base::Image decode_window_icon() {
  auto image = base::decode_png_image(WINDOW_ICON_PNG());
  if (!image) fw::fatal("icons/icon.png: " + image.error());
  return *std::move(image);
}

}  // namespace tessaryn::site
