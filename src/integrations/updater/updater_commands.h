// The update service's page commands: "plugin:updater|check", "|download",
// "|install" and "|download_and_install". A check answers null (no newer
// release) or the offered release with an id `rid`; the other three take that
// id. Errors answer with the update error's display text.
#pragma once

#include "framework/app.h"

namespace tessaryn::updater {

void register_updater_commands(const fw::AppHandle& app);

}  // namespace tessaryn::updater
