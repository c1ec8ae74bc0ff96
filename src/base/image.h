#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tessaryn::base {

// A decoded RGBA image, 8 bits per channel, rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes PNG bytes into RGBA; the error names what the decoder rejected.
std::expected<Image, std::string> decode_png_image(std::span<const std::uint8_t> png);

}  // namespace tessaryn::base
