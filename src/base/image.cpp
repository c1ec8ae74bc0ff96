#include "base/image.h"

#include <algorithm>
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
// columns) over premultiplied samples: `in` has `in_len` pixels per line,
// `out` gets `out_len`.
void average_lines(const std::vector<double>& in, std::size_t in_len, std::vector<double>& out, std::size_t out_len,
                   std::size_t lines, std::size_t in_line_stride, std::size_t out_line_stride, std::size_t in_step,
                   std::size_t out_step) {
  const double scale = static_cast<double>(in_len) / static_cast<double>(out_len);
  for (std::size_t o = 0; o < out_len; ++o) {
    const double from = static_cast<double>(o) * scale;
    const double to = from + scale;
    for (std::size_t line = 0; line < lines; ++line) {
      double sum[4] = {0, 0, 0, 0};
      for (auto i = static_cast<std::size_t>(from); i < in_len && static_cast<double>(i) < to; ++i) {
        const double weight = std::min(to, static_cast<double>(i + 1)) - std::max(from, static_cast<double>(i));
        const double* px = &in[line * in_line_stride + i * in_step];
        for (int c = 0; c < 4; ++c) sum[c] += px[c] * weight;
      }
      double* dst = &out[line * out_line_stride + o * out_step];
      for (int c = 0; c < 4; ++c) dst[c] = sum[c] / scale;
    }
  }
}

}  // namespace

Image resize_image(const Image& image, std::uint32_t width, std::uint32_t height) {
  Image out;
  const std::size_t w = image.width, h = image.height;
  if (width == 0 || height == 0 || w == 0 || h == 0 || image.rgba.size() != w * h * 4) return out;
  // Premultiplied, so that colour is weighted by how much of the pixel is there.
  std::vector<double> src(w * h * 4);
  for (std::size_t i = 0; i < w * h; ++i) {
    const double a = image.rgba[i * 4 + 3] / 255.0;
    for (int c = 0; c < 3; ++c) src[i * 4 + c] = image.rgba[i * 4 + c] * a;
    src[i * 4 + 3] = a;
  }
  std::vector<double> rows(std::size_t{width} * h * 4);
  average_lines(src, w, rows, width, h, w * 4, std::size_t{width} * 4, 4, 4);
  std::vector<double> dst(std::size_t{width} * height * 4);
  average_lines(rows, h, dst, height, width, 4, 4, std::size_t{width} * 4, std::size_t{width} * 4);

  out.width = width;
  out.height = height;
  out.rgba.resize(dst.size());
  const auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    const double a = dst[i * 4 + 3];
    for (int c = 0; c < 3; ++c) out.rgba[i * 4 + c] = a > 0 ? byte(dst[i * 4 + c] / a) : 0;
    out.rgba[i * 4 + 3] = byte(a * 255.0);
  }
  return out;
}

}  // namespace tessaryn::base
