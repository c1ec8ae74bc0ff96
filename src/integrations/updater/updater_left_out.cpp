// The update service where this build leaves it out (Windows, for now): no
// update is offered and the page's update commands are not registered, so a
// page that calls one gets the unknown-command answer.
#include "integrations/updater/updater_commands.h"
#include "integrations/updater/updater_task.h"

namespace tessaryn::updater {

void register_updater_commands(const fw::AppHandle&) {}

void spawn_updater_task(fw::AppHandle) {}

}  // namespace tessaryn::updater
