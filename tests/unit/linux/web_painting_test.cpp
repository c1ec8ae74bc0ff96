// Whether a GPU can render for the program, read from a device folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/linux/web_painting.h"

namespace tessaryn::linux_backend {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  // An entry ending in a slash becomes a folder, any other entry a file. An empty list stands for
  // a device folder that does not exist.
  std::vector<std::string> nodes;  // files made under the device folder
  // A null pointer stands for a variable that is not set, which is a different case from one set
  // to an empty text. Neither of them turns the GPU off, and "0" does not either.
  const char* libgl_always_software;
  bool gpu;
};

TEST(WebPainting, AGpuIsADeviceNodeTheProgramMayOpenUnlessSoftwareGlIsForced) {
  const Case cases[] = {
      {"no device folder at all", {}, nullptr, false},
      {"an empty dri folder", {"dri/"}, nullptr, false},
      {"a render node", {"dri/renderD128"}, nullptr, true},
      {"a primary node only", {"dri/card0"}, nullptr, true},
      {"only other DRM files", {"dri/by-path/", "dri/controlD64"}, nullptr, false},
      {"the NVIDIA control device", {"nvidiactl"}, nullptr, true},
      {"an NVIDIA device without its control device", {"nvidia0"}, nullptr, false},
      {"a render node, software GL forced", {"dri/renderD128"}, "1", false},
      {"a render node, software GL forced in words", {"dri/renderD128"}, "TRUE", false},
      {"a render node, software GL not forced", {"dri/renderD128"}, "0", true},
      {"a render node, software GL set empty", {"dri/renderD128"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The process id keeps two runs of the test at the same time out of each other's folder. The
    // cases of one run share the name, so the folder is cleared before and after each case.
    const fs::path dev = fs::temp_directory_path() / ("tessaryn-dev-" + std::to_string(::getpid()));
    fs::remove_all(dev);
    fs::create_directories(dev);
    for (const std::string& node : c.nodes) {
      const fs::path at = dev / node;
      if (node.ends_with('/')) {
        fs::create_directories(at);
      } else {
        // An output stream creates no folders, so "dri/renderD128" needs "dri" to be made first.
        fs::create_directories(at.parent_path());
        std::ofstream(at).put('\0');
      }
    }
    // The folder dev exists by now even for an empty list, so that case asks about a name below it
    // that was never made.
    EXPECT_EQ(gpu_can_render(c.nodes.empty() ? dev / "missing" : dev, c.libgl_always_software), c.gpu);
    fs::remove_all(dev);
  }
}

}  // namespace
}  // namespace tessaryn::linux_backend
