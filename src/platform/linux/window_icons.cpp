/*
 * Scales an RGBA image into a rising series of icon sizes and packs them into one flat array,
 * stopping at the first size that does not fit, which is why the order matters.
 */
#include "platform/linux/window_icons.h"

#include <algorithm>
#include <array>

namespace tessaryn::linux_backend {

std::vector<base::Image> icon_sizes(const base::Image& source) {
  std::vector<base::Image> out;
  if (source.width == 0 || source.height == 0 ||
      source.rgba.size() != std::size_t{source.width} * source.height * 4) {
    return out;
  }
  const std::uint32_t longer = std::max(source.width, source.height);
  constexpr std::array<std::uint32_t, 7> kSides{16, 24, 32, 48, 64, 128, kLargestIconSide};
  for (std::uint32_t side : kSides) {
    if (side >= longer) break;
    auto scaled = [&](std::uint32_t length) {
      // Rounds to nearest: for a 512 x 100 source at side 16 the height is (1600 + 256) / 512 = 3.
      // The floor of 1 keeps very thin images from vanishing.
      return std::max<std::uint32_t>(1, static_cast<std::uint32_t>((std::uint64_t{length} * side + longer / 2) / longer));
    };
    out.push_back(base::resize_image(source, scaled(source.width), scaled(source.height)));
  }
  // A 256-pixel source broke the loop before its own size, so it is added unscaled.
  if (longer <= kLargestIconSide) out.push_back(source);
  return out;
}

std::vector<unsigned long> icon_property(const std::vector<base::Image>& sizes, std::size_t max_values) {
  std::vector<unsigned long> out;
  for (const base::Image& image : sizes) {
    const std::size_t pixels = std::size_t{image.width} * image.height;
    // The 2 counts width and height: a 16 x 16 icon takes 258 values.
    if (out.size() + 2 + pixels > max_values) break;
    out.reserve(out.size() + 2 + pixels);
    out.push_back(image.width);
    out.push_back(image.height);
    for (std::size_t i = 0; i < pixels * 4; i += 4) {
      const std::uint8_t* p = &image.rgba[i];
      out.push_back(std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
    }
  }
  return out;
}

}  // namespace tessaryn::linux_backend
