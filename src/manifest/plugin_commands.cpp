#include "manifest/plugin_commands.h"

#include <string>

#include "framework/app.h"
#include "framework/bridge.h"
#include "integrations/updater/updater_commands.h"
#include "site/system_url.h"

namespace tessaryn::manifest {

fw::Reply app_query(std::string_view query, const fw::AppContext& context) {
  if (query == "name") return context.package.name;
  if (query == "version") return context.package.version;
  if (query == "identifier") return context.identifier();
  return std::unexpected("unknown application query " + std::string(query));
}

fw::Reply shell_open(const fw::Invoke& call) {
  auto path = fw::take_text_arg(call, "path");
  if (!path) return std::unexpected(path.error().text);
  // The same check as the page's own link command: a page of a granted origin
  // must not be able to open local files or programs this way.
  auto opened = site::open_system_url(call.app(), *path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return nullptr;
}

void register_plugin_commands(const fw::AppHandle& app) {
  for (std::string_view query : {"name", "version", "identifier"}) {
    fw::register_plugin_command(app, "plugin:app|" + std::string(query), [query](fw::Invoke& call) {
      fw::resolve_invoke(call, app_query(query, fw::app_context(call.app())));
    });
  }
  fw::register_plugin_command(app, "plugin:shell|open",
                              [](fw::Invoke& call) { fw::resolve_invoke(call, shell_open(call)); });
  updater::register_updater_commands(app);
}

}  // namespace tessaryn::manifest
