// Build tool: writes the application icon at the hicolor theme's sizes.
//
//   tessaryn_icon_sizes SOURCE.png OUT_DIR NAME SIZE...
//
// writes OUT_DIR/<SIZE>x<SIZE>/apps/NAME.png for each SIZE, scaled from the
// square SOURCE.png.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "base/image.h"

namespace fs = std::filesystem;

namespace {

// Returns the exit status, so that main can print and leave in one statement.
int fail(const std::string& text) {
  std::fprintf(stderr, "tessaryn_icon_sizes: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return fail("usage: tessaryn_icon_sizes SOURCE.png OUT_DIR NAME SIZE...");
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that did not open has failbit set without eofbit.
  if (!in.eof() && in.fail()) return fail(std::string("cannot read ") + argv[1]);
  auto source = tessaryn::base::decode_png_image(bytes);
  if (!source) return fail(std::string(argv[1]) + ": " + source.error());
  // Each target is size x size, so an oblong source would come out distorted.
  if (source->width != source->height) return fail(std::string(argv[1]) + " is not square");

  for (int i = 4; i < argc; ++i) {
    const std::string text = argv[i];
    std::uint32_t size = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), size);
    // The end check refuses trailing text such as "48px", and the upper bound means icons are only
    // ever shrunk: a 256-pixel source gives 256 but not 257.
    if (err != std::errc() || end != text.data() + text.size() || size == 0 || size > source->width)
      return fail("not a size between 1 and the source's own: " + text);
    auto png = tessaryn::base::encode_png_image(tessaryn::base::resize_image(*source, size, size));
    if (!png) return fail(png.error());
    const fs::path dir = fs::path(argv[2]) / (text + "x" + text) / "apps";
    // The error code is not looked at: without the directory the file cannot open, and the flush
    // below reports it.
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path file = dir / (std::string(argv[3]) + ".png");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    // Flushing here brings a write error to light while it can still be reported; the stream's
    // destructor would swallow it.
    if (!out.flush()) return fail("cannot write " + file.string());
  }
  return 0;
}
