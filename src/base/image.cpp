#include "base/image.h"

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

}  // namespace tessaryn::base
