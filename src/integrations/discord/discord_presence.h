// The page's Discord Rich Presence commands over one process-wide connection
// to the local Discord client: opened by the first set_discord_activity that
// needs it, reused, and dropped after a failed send or clear so that the next
// set_discord_activity connects afresh. The commands return at once; their
// exchanges run on the presence thread in call order, each (the connect and
// its opening reply, the command, the closing frame after a failure) ending
// within kExchangeTimeLimit. Failures are lines on standard error under
// "[tessaryn-rpc]"; the page always receives null.
#pragma once

#include "integrations/discord/activity_payload.h"
#include "integrations/discord/discord_ipc.h"

namespace tessaryn::discord {

// The large image's defaults when the page gives none.
inline constexpr std::string_view kDefaultLargeImage = "tessaryn_logo";
inline constexpr std::string_view kDefaultLargeText = "Tessaryn";

void set_discord_activity(ActivityPayload payload);
void clear_discord_activity();
// Sends the closing frame on the held connection, if any, and drops it.
void reset_discord_client(Deadline deadline = exchange_deadline());
// At exit: the exchanges still waiting get at most kExchangeTimeLimit in all,
// then the presence thread ends. The held connection is left as it is; it
// closes with the process.
void finish_presence();

}  // namespace tessaryn::discord
