#include "platform/linux/web_painting.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include <unistd.h>

#include "base/text.h"

namespace tessaryn::linux_backend {
namespace {

// The engine's own switch: set (to anything but "0") it paints on the CPU.
constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

bool usable(const std::filesystem::path& node) { return ::access(node.c_str(), R_OK | W_OK) == 0; }

// Mesa reads a boolean variable as true for these words, in any case.
bool mesa_true(const char* value) {
  if (!value) return false;
  const std::string word = base::ascii_lower(value);
  return word == "1" || word == "true" || word == "yes" || word == "y";
}

}  // namespace

bool gpu_can_render(const std::filesystem::path& dev, const char* libgl_always_software) {
  if (mesa_true(libgl_always_software)) return false;
  if (usable(dev / "nvidiactl")) return true;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dev / "dri", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if ((name.starts_with("renderD") || name.starts_with("card")) && usable(it->path())) return true;
  }
  return false;
}

void choose_web_painting() {
  if (std::getenv(kCpuRendering)) return;  // the user's choice
  if (!gpu_can_render("/dev", std::getenv("LIBGL_ALWAYS_SOFTWARE"))) ::setenv(kCpuRendering, "1", 0);
}

}  // namespace tessaryn::linux_backend
