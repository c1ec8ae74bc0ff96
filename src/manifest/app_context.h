// The application context the framework is built from: configuration, package
// information, the embedded start page, the default window icon and the access
// authority.
#pragma once

#include <vector>

#include "framework/app.h"

namespace tessaryn::manifest {

// The front-end files built into the program: "/index.html".
extern const std::vector<fw::EmbeddedAsset> EMBEDDED_ASSETS;

fw::AppContext build_app_context(std::vector<fw::EmbeddedAsset> assets = EMBEDDED_ASSETS);

}  // namespace tessaryn::manifest
