// PNG decoding on arbitrary bytes: a decoded image holds exactly width x
// height RGBA pixels.
//
// The decoder checks every chunk's CRC, so a mutated input would rarely get
// past the first one; the chunk CRCs are made right before decoding. Inputs
// whose header asks for more than 4 Mi pixels are left out: the decoder
// allocates the whole image up front, and on an overcommitting system a few
// gigabytes of zero-filled memory end the run instead of failing the call.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <zlib.h>

#include "base/image.h"
#include "fuzz_check.h"

namespace {

std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void write_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void fix_chunk_crcs(std::vector<std::uint8_t>& png) {
  std::size_t at = 8;  // after the signature
  while (at + 12 <= png.size()) {
    const std::uint32_t length = read_be32(&png[at]);
    if (length > png.size() - at - 12) break;
    const std::uint8_t* type_and_data = &png[at + 4];
    const auto crc = crc32(0, type_and_data, static_cast<uInt>(length + 4));
    write_be32(&png[at + 8 + length], static_cast<std::uint32_t>(crc));
    at += 12 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 22;
  if (size >= 24 && std::uint64_t{read_be32(data + 16)} * read_be32(data + 20) > kMaxPixels) return 0;

  std::vector<std::uint8_t> png(data, data + size);
  fix_chunk_crcs(png);
  const auto image = tessaryn::base::decode_png_image(png);
  if (!image) {
    FUZZ_CHECK(!image.error().empty());
    return 0;
  }
  FUZZ_CHECK(image->width > 0 && image->height > 0);
  FUZZ_CHECK(image->rgba.size() == std::size_t{image->width} * image->height * 4);
  return 0;
}
