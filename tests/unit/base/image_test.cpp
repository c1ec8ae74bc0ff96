#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <spng.h>

#include "base/image.h"

namespace {

using tessaryn::base::decode_png_image;
using Bytes = std::vector<std::uint8_t>;

// Encodes raw samples (in the PNG's own layout) with the given header.
Bytes encode(spng_ihdr ihdr, const void* samples, std::size_t len, const spng_plte* plte = nullptr,
             const spng_trns* trns = nullptr) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_ihdr(ctx, &ihdr);
  if (plte) spng_set_plte(ctx, const_cast<spng_plte*>(plte));
  if (trns) spng_set_trns(ctx, const_cast<spng_trns*>(trns));
  Bytes out;
  if (spng_encode_image(ctx, samples, len, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
    std::size_t size = 0;
    int err = 0;
    auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &err));
    if (buf) out.assign(buf, buf + size);
    std::free(buf);
  }
  spng_ctx_free(ctx);
  return out;
}

TEST(Png, DecodesColourTypesToRgba) {
  const Bytes rgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto img = decode_png_image(encode({2, 2, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0}, rgba.data(), rgba.size()));
  ASSERT_TRUE(img.has_value()) << img.error();
  EXPECT_EQ(img->width, 2u);
  EXPECT_EQ(img->height, 2u);
  EXPECT_EQ(img->rgba, rgba);

  const Bytes gray = {0, 128, 255};
  img = decode_png_image(encode({3, 1, 8, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0}, gray.data(), gray.size()));
  ASSERT_TRUE(img.has_value()) << img.error();
  EXPECT_EQ(img->rgba, (Bytes{0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}));

  // A palette whose transparency chunk makes the first entry clear.
  spng_plte plte{};
  plte.n_entries = 2;
  plte.entries[0] = {10, 20, 30, 0};
  plte.entries[1] = {40, 50, 60, 0};
  spng_trns trns{};
  trns.n_type3_entries = 1;
  trns.type3_alpha[0] = 0;
  const Bytes indices = {0, 1};
  img = decode_png_image(
      encode({2, 1, 8, SPNG_COLOR_TYPE_INDEXED, 0, 0, 0}, indices.data(), indices.size(), &plte, &trns));
  ASSERT_TRUE(img.has_value()) << img.error();
  EXPECT_EQ(img->rgba, (Bytes{10, 20, 30, 0, 40, 50, 60, 255}));

  // 16-bit samples keep their high byte.
  const std::uint16_t rgb16[] = {0x1234, 0xABCD, 0xFF00};
  img = decode_png_image(encode({1, 1, 16, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0}, rgb16, sizeof rgb16));
  ASSERT_TRUE(img.has_value()) << img.error();
  EXPECT_EQ(img->rgba, (Bytes{0x12, 0xAB, 0xFF, 255}));
}

TEST(Png, RejectsBrokenInput) {
  const Bytes pixel = {1, 2, 3, 4};
  const Bytes good = encode({1, 1, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0}, pixel.data(), pixel.size());
  ASSERT_TRUE(decode_png_image(good).has_value());

  Bytes bad_signature = good;
  bad_signature.at(1) = 'Q';
  Bytes bad_header_crc = good;
  bad_header_crc.at(29) ^= 0xFF;  // the IHDR chunk's checksum
  const Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));

  // A header alone can declare an image of gigabytes; it is refused before any memory is taken.
  Bytes huge = good;
  for (int i = 0; i < 8; ++i) huge[16 + i] = i % 4 == 2 ? 0x40 : 0;  // 16384 x 16384
  std::uint32_t crc = 0xFFFFFFFFu;                                   // over "IHDR" and its data
  for (int i = 12; i < 29; ++i) {
    crc ^= huge[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  for (const Bytes& input : {Bytes{}, bad_signature, bad_header_crc, truncated}) {
    auto img = decode_png_image(input);
    ASSERT_FALSE(img.has_value());
    EXPECT_FALSE(img.error().empty());
  }
  auto img = decode_png_image(huge);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error(), "image too large");
}

// The icon sizes are made with these two: what is encoded decodes to the same
// pixels, and scaling keeps colours true.
TEST(Png, EncodedImagesDecodeToTheSamePixels) {
  tessaryn::base::Image image{3, 2, {}};
  for (std::uint8_t i = 0; i < 24; ++i) image.rgba.push_back(static_cast<std::uint8_t>(i * 11));
  auto png = tessaryn::base::encode_png_image(image);
  ASSERT_TRUE(png.has_value()) << png.error();
  auto back = decode_png_image(*png);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->rgba, image.rgba);
  EXPECT_FALSE(tessaryn::base::encode_png_image({2, 2, Bytes(4)}).has_value()) << "pixels missing";
}

TEST(Png, ResizeAveragesCoveredAreaWeightedByAlpha) {
  using tessaryn::base::Image;
  using tessaryn::base::resize_image;
  Image flat{512, 512, {}};
  for (int i = 0; i < 512 * 512; ++i) flat.rgba.insert(flat.rgba.end(), {10, 200, 30, 255});
  const auto expect_resized = [](const char* what, const Image& in, std::uint32_t w, std::uint32_t h,
                                  const Bytes& expected) {
    Image out = resize_image(in, w, h);
    EXPECT_EQ(out.width, w) << what;
    EXPECT_EQ(out.rgba, expected) << what;
  };
  // A transparent neighbour must not darken an edge: half coverage, full colour.
  expect_resized("opaque red beside transparent black", {2, 1, {255, 0, 0, 255, 0, 0, 0, 0}}, 1, 1, {255, 0, 0, 128});
  expect_resized("two opaque colours mix evenly", {2, 1, {200, 0, 0, 255, 0, 100, 0, 255}}, 1, 1, {100, 50, 0, 255});
  // 3 -> 2: the middle pixel is shared half and half.
  expect_resized("uneven ratio splits a pixel", {3, 1, {90, 0, 0, 255, 30, 0, 0, 255, 0, 0, 0, 255}}, 2, 1,
                 {70, 0, 0, 255, 10, 0, 0, 255});
  // A size that does not divide the source evenly keeps a flat colour exact everywhere.
  Image small = resize_image(flat, 48, 48);
  ASSERT_EQ(small.rgba.size(), 48u * 48u * 4u);
  for (std::size_t i = 0; i < small.rgba.size(); i += 4) {
    ASSERT_EQ(Bytes(small.rgba.begin() + static_cast<std::ptrdiff_t>(i), small.rgba.begin() + static_cast<std::ptrdiff_t>(i) + 4),
              (Bytes{10, 200, 30, 255}))
        << "pixel " << i / 4;
  }
}

}  // namespace
