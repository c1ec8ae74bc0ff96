/*
 * Converts between PNG bytes and RGBA pixels through libspng, and scales images by area averaging.
 * The three steps share one rule: rgba holds exactly width * height * 4 bytes. Decoding
 * establishes it, while encoding answers a mismatch with an error and scaling with an empty image,
 * which the encoder then refuses, so a bad size surfaces at the end of a decode, resize, encode
 * chain. Decoder and encoder contexts live for one call only, and no state is kept between calls.
 */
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
  // The size comes from the header alone, so the limit below applies before any pixel is decoded.
  if (int err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) return failed(err);
  // A few header bytes can declare gigabytes; memory is committed lazily, so
  // the allocation itself would not fail. No image we decode comes near this.
  constexpr std::size_t kMaxDecodedBytes = std::size_t{64} << 20;
  // At four bytes a pixel the limit is 16,777,216 pixels: 4096 x 4096 still passes, one more row
  // does not.
  if (size > kMaxDecodedBytes) return std::unexpected("image too large");

  Image image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  try {
    image.rgba.resize(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected("image too large");
  }
  // SPNG_DECODE_TRNS applies a tRNS chunk, so transparency kept outside the pixels still reaches
  // the alpha channel.
  if (int err = spng_decode_image(ctx.get(), image.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
    return failed(err);
  }
  return image;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png_image(const Image& image) {
  // Widened before multiplying: in 32 bits 65536 x 65536 would wrap to 0 and match an empty
  // vector.
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4)
    return std::unexpected("image size does not match its pixels");
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free);
  if (!ctx) return std::unexpected("out of memory");
  const auto failed = [](int err) { return std::unexpected(std::string(spng_strerror(err))); };
  // Without this option the encoder has no output to write to; it must be set before encoding
  // starts.
  if (int err = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1)) return failed(err);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int err = spng_set_ihdr(ctx.get(), &ihdr)) return failed(err);
  // SPNG_ENCODE_FINALIZE also writes the closing chunk, so the buffer fetched next is a complete
  // PNG.
  if (int err = spng_encode_image(ctx.get(), image.rgba.data(), image.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return failed(err);
  std::size_t size = 0;
  int err = 0;
  // The caller owns this buffer and must release it with free, hence the deleter; the bytes are
  // copied out before that. On null, err holds the reason.
  std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx.get(), &size, &err), &std::free);
  if (!buffer) return failed(err);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

namespace {

// How the pixels of a line of `in_len` cover those of a line of `out_len`:
// output pixel o averages the inputs from first[o] on, with the weights
// weights[ends[o - 1]] .. weights[ends[o] - 1] (from 0 for the first).
struct Coverage {
  std::vector<std::size_t> first, ends;
  std::vector<float> weights;

  // For 5 inputs and 2 outputs the scale is 2.5. Output 0 covers 0 to 2.5 and gets weights 0.4,
  // 0.4, 0.2; output 1 starts at input 2 and gets 0.2, 0.4, 0.4; ends is 3, 6. Input 2 is shared,
  // half to each, and the weights of an output add up to 1.
  Coverage(std::size_t in_len, std::size_t out_len) : first(out_len), ends(out_len) {
    const double scale = static_cast<double>(in_len) / static_cast<double>(out_len);
    weights.reserve(in_len + 2 * out_len);
    for (std::size_t o = 0; o < out_len; ++o) {
      const double from = static_cast<double>(o) * scale;
      const double to = from + scale;
      first[o] = static_cast<std::size_t>(from);
      // The bound on i matters when rounding puts `to` a hair past in_len.
      for (std::size_t i = first[o]; i < in_len && static_cast<double>(i) < to; ++i) {
        weights.push_back(static_cast<float>(
            (std::min(to, static_cast<double>(i + 1)) - std::max(from, static_cast<double>(i))) / scale));
      }
      ends[o] = weights.size();
    }
  }
};

}  // namespace

Image resize_image(const Image& image, std::uint32_t width, std::uint32_t height) {
  Image out;
  const std::size_t w = image.width, h = image.height;
  if (width == 0 || height == 0 || w == 0 || h == 0 || image.rgba.size() != w * h * 4) return out;
  // Premultiplied, so that colour is weighted by how much of the pixel is
  // there. The rows are narrowed first, one source row at a time; then each
  // output row is the weighted sum of the narrowed rows it covers.
  const Coverage across(w, width), down(h, height);
  std::vector<float> source_row(w * 4);
  // Holds every source row at its final width, as floats, so that rounding to bytes happens only
  // once, at the end.
  std::vector<float> rows(std::size_t{width} * h * 4);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* p = &image.rgba[y * w * 4];
    for (std::size_t x = 0; x < w; ++x, p += 4) {
      const float a = static_cast<float>(p[3]) / 255.0f;
      float* s = &source_row[x * 4];
      s[0] = p[0] * a;
      s[1] = p[1] * a;
      s[2] = p[2] * a;
      s[3] = a;
    }
    float* narrowed = &rows[y * width * 4];
    // Runs on through all outputs of the row, since their weights lie end to end, and starts over
    // for the next row.
    std::size_t k = 0;
    for (std::size_t o = 0; o < width; ++o) {
      float sum[4] = {0, 0, 0, 0};
      for (std::size_t x = across.first[o]; k < across.ends[o]; ++x, ++k) {
        for (int c = 0; c < 4; ++c) sum[c] += source_row[x * 4 + c] * across.weights[k];
      }
      std::copy(sum, sum + 4, &narrowed[o * 4]);
    }
  }
  out.width = width;
  out.height = height;
  out.rgba.resize(std::size_t{width} * height * 4);
  // Rounding errors in the float sums can land slightly outside the byte range, so the value is
  // clamped before the cast.
  const auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  std::vector<float> sums(std::size_t{width} * 4);
  // Where the current output row's weights start. Each row of output reads them again for its
  // whole width, so k0 moves on only after the row is summed.
  std::size_t k0 = 0;
  for (std::size_t o = 0; o < height; ++o) {
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (std::size_t y = down.first[o], k = k0; k < down.ends[o]; ++y, ++k) {
      const float* row = &rows[y * width * 4];
      const float weight = down.weights[k];
      for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += row[i] * weight;
    }
    k0 = down.ends[o];
    std::uint8_t* px = &out.rgba[o * width * 4];
    for (std::size_t x = 0; x < width; ++x, px += 4) {
      const float* sum = &sums[x * 4];
      const float a = sum[3];
      // Dividing by alpha undoes the premultiplying. An opaque red pixel averaged evenly with a
      // clear one sums to red 127.5 and alpha 0.5: red comes back as 255, alpha as 128. Zero alpha
      // leaves no colour to recover and would divide by zero, so it gives black.
      for (int c = 0; c < 3; ++c) px[c] = a > 0 ? byte(sum[c] / a) : 0;
      px[3] = byte(a * 255.0f);
    }
  }
  return out;
}

}  // namespace tessaryn::base
