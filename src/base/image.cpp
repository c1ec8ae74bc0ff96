#include "base/image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include <spng.h>

namespace tessaryn::base {

std::expected<Image, std::string> decode_png_image(std::span<const std::uint8_t> png) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) return std::unexpected("out of memory");
  const auto failed = [](int err) { return std::unexpected(std::string(spng_strerror(err))); };

  if (int err = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return failed(err);
  spng_ihdr ihdr{};
  if (int err = spng_get_ihdr(ctx.get(), &ihdr)) return failed(err);
  std::size_t size = 0;
  if (int err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) return failed(err);
  // A few header bytes can declare gigabytes; memory is committed lazily, so
  // the allocation itself would not fail. No image we decode comes near this.
  constexpr std::size_t kMaxDecodedBytes = std::size_t{64} << 20;
  if (size > kMaxDecodedBytes) return std::unexpected("image too large");

  Image image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  try {
    image.rgba.resize(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected("image too large");
  }
  if (int err = spng_decode_image(ctx.get(), image.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
    return failed(err);
  }
  return image;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png_image(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4)
    return std::unexpected("image size does not match its pixels");
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free);
  if (!ctx) return std::unexpected("out of memory");
  const auto failed = [](int err) { return std::unexpected(std::string(spng_strerror(err))); };
  if (int err = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1)) return failed(err);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int err = spng_set_ihdr(ctx.get(), &ihdr)) return failed(err);
  if (int err = spng_encode_image(ctx.get(), image.rgba.data(), image.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return failed(err);
  std::size_t size = 0;
  int err = 0;
  std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx.get(), &size, &err), &std::free);
  if (!buffer) return failed(err);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

namespace {

// One pass of the area average along rows (or, with the strides swapped,
// columns) over premultiplied samples: a line has `in_len` pixels in and
// `out_len` out, `pixel(line, i)` reads one, `put(line, o, sum)` takes the
// average. Each output pixel's coverage of the input is worked out once for
// every line.
template <class Read, class Write>
void average_lines(std::size_t in_len, std::size_t out_len, std::size_t lines, Read pixel, Write put) {
  const double scale = static_cast<double>(in_len) / static_cast<double>(out_len);
  for (std::size_t o = 0; o < out_len; ++o) {
    const double from = static_cast<double>(o) * scale;
    const double to = from + scale;
    for (std::size_t line = 0; line < lines; ++line) {
      float sum[4] = {0, 0, 0, 0};
      for (auto i = static_cast<std::size_t>(from); i < in_len && static_cast<double>(i) < to; ++i) {
        const auto weight =
            static_cast<float>((std::min(to, static_cast<double>(i + 1)) - std::max(from, static_cast<double>(i))) / scale);
        const std::array<float, 4> px = pixel(line, i);
        for (int c = 0; c < 4; ++c) sum[c] += px[c] * weight;
      }
      put(line, o, sum);
    }
  }
}

}  // namespace

Image resize_image(const Image& image, std::uint32_t width, std::uint32_t height) {
  Image out;
  const std::size_t w = image.width, h = image.height;
  if (width == 0 || height == 0 || w == 0 || h == 0 || image.rgba.size() != w * h * 4) return out;
  // Premultiplied, so that colour is weighted by how much of the pixel is
  // there. The source is read as it is: only the narrowed rows and the result
  // are held as samples.
  const std::uint8_t* src = image.rgba.data();
  const auto source_pixel = [src, w](std::size_t row, std::size_t x) {
    const std::uint8_t* p = src + (row * w + x) * 4;
    const float a = static_cast<float>(p[3]) / 255.0f;
    return std::array<float, 4>{p[0] * a, p[1] * a, p[2] * a, a};
  };
  std::vector<float> rows(std::size_t{width} * h * 4);
  average_lines(w, width, h, source_pixel, [&](std::size_t row, std::size_t x, const float* sum) {
    std::copy(sum, sum + 4, &rows[(row * width + x) * 4]);
  });
  const auto row_pixel = [&rows, width](std::size_t column, std::size_t y) {
    const float* p = &rows[(y * width + column) * 4];
    return std::array<float, 4>{p[0], p[1], p[2], p[3]};
  };
  out.width = width;
  out.height = height;
  out.rgba.resize(std::size_t{width} * height * 4);
  const auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  average_lines(h, height, width, row_pixel, [&](std::size_t column, std::size_t y, const float* sum) {
    std::uint8_t* px = &out.rgba[(y * width + column) * 4];
    const float a = sum[3];
    for (int c = 0; c < 3; ++c) px[c] = a > 0 ? byte(sum[c] / a) : 0;
    px[3] = byte(a * 255.0f);
  });
  return out;
}

}  // namespace tessaryn::base
