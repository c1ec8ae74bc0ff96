// The sizes a window icon reaches the desktop in.
#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

#include "platform/linux/window_icons.h"

namespace tessaryn::linux_backend {
namespace {

// The four channels all differ, so a swapped channel shows up in the tests that compare pixels.
base::Image solid(std::uint32_t width, std::uint32_t height) {
  base::Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = 200;
    image.rgba[i + 1] = 40;
    image.rgba[i + 2] = 10;
    image.rgba[i + 3] = 255;
  }
  return image;
}

using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Also checks that each image's buffer holds four bytes for each of its pixels, so every test that
// lists sizes checks the buffers too.
Sizes sizes_of(const std::vector<base::Image>& images) {
  Sizes out;
  for (const auto& image : images) {
    EXPECT_EQ(image.rgba.size(), std::size_t{image.width} * image.height * 4);
    out.emplace_back(image.width, image.height);
  }
  return out;
}

TEST(WindowIcons, EverySizeFitsTheDesktopAndKeepsTheSourcesProportions) {
  struct Case {
    const char* name;
    base::Image source;
    Sizes want;
  };
  // The longer side takes each step up to 256 and the shorter side follows in proportion: 600 x
  // 300 at 256 gives 128. For 300 x 2 the short side is 0.11 at step 16 and is raised to 1, while
  // at 256 it is 1.7 and becomes 2. A source smaller than 256 ends the list with its own size, as
  // 40 x 40 does after 32.
  const Case cases[] = {
      {"the program's 512 x 512 icon", solid(512, 512),
       {{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}},
      {"a 256 x 256 source is handed on as it is, last", solid(256, 256),
       {{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}},
      {"a small source is never enlarged", solid(40, 40), {{16, 16}, {24, 24}, {32, 32}, {40, 40}}},
      {"a wide source", solid(600, 300), {{16, 8}, {24, 12}, {32, 16}, {48, 24}, {64, 32}, {128, 64}, {256, 128}}},
      {"a thin source keeps a pixel", solid(300, 2),
       {{16, 1}, {24, 1}, {32, 1}, {48, 1}, {64, 1}, {128, 1}, {256, 2}}},
      {"one pixel", solid(1, 1), {{1, 1}}},
      {"an empty image", base::Image{}, {}},
      {"a buffer of the wrong size", base::Image{4, 4, std::vector<std::uint8_t>(10)}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sizes_of(icon_sizes(c.source)), c.want) << c.name;
  }
  auto scaled = icon_sizes(solid(512, 512));
  ASSERT_FALSE(scaled.empty());
  const auto& pixel = scaled.front().rgba;
  // The bytes are widened to int so that a failure prints numbers and not characters.
  EXPECT_EQ((std::array<int, 4>{pixel.at(0), pixel.at(1), pixel.at(2), pixel.at(3)}),
            (std::array<int, 4>{200, 40, 10, 255}))
      << "scaling keeps the colour";
}

// The property holds each size as width, height and then its pixels as
// 0xAARRGGBB; sizes that would not fit in one request are left out, from the
// first that does not fit on.
TEST(WindowIcons, ThePropertyHoldsEachSizeThatFitsOneRequestInTheDesktopsPixelOrder) {
  // The bytes are red, green, blue, alpha. The first pixel, 11 22 33 44, therefore becomes
  // 0x44112233 with alpha moved to the front.
  const base::Image two{2, 1, {0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD}};
  EXPECT_EQ(icon_property(icon_sizes(two), 1 << 18), (std::vector<unsigned long>{2, 1, 0x44112233, 0xDDAABBCC}));

  const auto sizes_in = [](const std::vector<unsigned long>& property) {
    Sizes out;
    // Each entry takes two values for its size and one for each pixel. The 16 x 16 entry fills 258
    // values, so the next width stands at index 258.
    for (std::size_t at = 0; at + 2 <= property.size(); at += 2 + std::size_t{property[at]} * property[at + 1])
      out.emplace_back(property[at], property[at + 1]);
    return out;
  };
  const auto sizes = icon_sizes(solid(512, 512));
  const auto all = icon_property(sizes, 1 << 18);
  EXPECT_EQ(sizes_in(all), sizes_of(sizes));
  // The first pixel follows the width and height, so it is at index 2. Alpha 255, red 200, green
  // 40 and blue 10 are FF, C8, 28 and 0A.
  EXPECT_EQ(all.at(2), 0xFFC8280Au) << "the first pixel of the smallest size";
  // Room for the 16 and 24 pixel sizes and one value more.
  EXPECT_EQ(sizes_in(icon_property(sizes, 2 + 256 + 2 + 576 + 1)), (Sizes{{16, 16}, {24, 24}}));
  // The smallest size alone needs 258 values, so a limit of 100 leaves nothing. In the check
  // above, the limit of 837 holds 258 and 578 values, and the one left over is no use to the 32
  // pixel size, which needs 1026.
  EXPECT_TRUE(icon_property(sizes, 100).empty());
  EXPECT_TRUE(icon_property({}, 1 << 18).empty());
}

}  // namespace
}  // namespace tessaryn::linux_backend
