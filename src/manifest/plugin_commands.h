// Handlers of the "plugin:" commands whose behaviour is the program's own: the
// application queries (name, version, identifier) and opening a web link with
// the system's handler. Every other granted "plugin:" key has no handler and is
// answered with the framework's command-not-found error.
#pragma once

#include <string_view>

#include "framework/app.h"
#include "framework/bridge.h"

namespace tessaryn::manifest {

// The answer of "plugin:app|" + `query` ("name", "version", "identifier").
fw::Reply app_query(std::string_view query, const fw::AppContext& context);

// "plugin:shell|open" with the argument `path`: only http and https links are
// opened, checked and answered exactly as open_system_url.
fw::Reply shell_open(const fw::Invoke& call);

void register_plugin_commands(const fw::AppHandle& app);

}  // namespace tessaryn::manifest
