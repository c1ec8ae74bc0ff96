// Where the web processes paint their pages. WebKitGTK paints with GL by
// default. Without a GPU that GL is Mesa's software renderer, which keeps a
// set of GL buffers for every page: each overlay and HUD strip then costs
// tens of megabytes, and painting on the CPU draws the same pages for a
// fraction of that. With a GPU the engine's default stays.
#pragma once

#include <filesystem>

namespace tessaryn::linux_backend {

// Whether a GPU can render for this process: `dev` holds a DRM node
// (dri/renderD*, dri/card*) or the NVIDIA control device that it may open
// for reading and writing, and `libgl_always_software` (Mesa's variable of
// that name; null when unset) does not force software GL.
bool gpu_can_render(const std::filesystem::path& dev, const char* libgl_always_software);

// Without a GPU, asks the engine to paint on the CPU, unless the
// environment already says how it should. Call it before any web process
// starts and before any other thread runs: it sets the environment the web
// processes inherit.
void choose_web_painting();

}  // namespace tessaryn::linux_backend
