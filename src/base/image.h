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

// Encodes an RGBA image as an 8-bit RGBA PNG with no ancillary chunks, so the
// same pixels always give the same bytes.
std::expected<std::vector<std::uint8_t>, std::string> encode_png_image(const Image& image);

// Scales an image to width x height: each target pixel is the average of the
// source area it covers, weighted by coverage and by alpha, so transparent
// pixels lend no colour to the edges next to them.
Image resize_image(const Image& image, std::uint32_t width, std::uint32_t height);

}  // namespace tessaryn::base
