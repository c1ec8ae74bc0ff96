// The sizes a window icon reaches the desktop in.
#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

#include "platform/linux/window_icons.h"

namespace tessaryn::linux_backend {
namespace {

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
  EXPECT_EQ((std::array<int, 4>{pixel.at(0), pixel.at(1), pixel.at(2), pixel.at(3)}),
            (std::array<int, 4>{200, 40, 10, 255}))
      << "scaling keeps the colour";
}

}  // namespace
}  // namespace tessaryn::linux_backend
