#include "integrations/discord/discord_presence.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <tessaryn_settings.h>

#include "base/log.h"
#include "integrations/discord/presence_thread.h"

namespace tessaryn::discord {
namespace {

// The one connection, filled only by set_discord_activity after a successful
// connect and emptied only by reset_discord_client.
struct ClientSlot {
  std::mutex mu;
  std::optional<DiscordRpcClient> client;
};

// Never destroyed: a held connection lasts until the process ends, and its
// pipe is not closed behind the backend's back during static destruction.
ClientSlot& discord_client() {
  static ClientSlot* const slot = new ClientSlot;
  return *slot;
}

PresenceActivity activity_of(ActivityPayload payload) {
  PresenceActivity activity = activity_set_assets(
      PresenceActivity{},
      PresenceAssets{
          .large_image = payload.large_image_key ? std::move(payload.large_image_key)
                                                 : std::string(kDefaultLargeImage),
          .large_text = payload.large_image_text ? std::move(payload.large_image_text)
                                                 : std::string(kDefaultLargeText),
      });
  if (payload.details && !payload.details->empty()) activity.details = std::move(payload.details);
  if (payload.state && !payload.state->empty()) activity.state = std::move(payload.state);
  if (payload.started_at_unix) activity.timestamps = PresenceTimestamps{.start = payload.started_at_unix};
  return activity;
}

// A failed exchange on the held connection: the line is written while the
// lock is held, the connection dropped after it is released.
void drop_after_failure(std::unique_lock<std::mutex>& lock, std::string_view what, const DiscordRpcError& error,
                        Deadline deadline) {
  base::eprint("[tessaryn-rpc] " + std::string(what) + " failed: " + error.debug_text());
  lock.unlock();
  reset_discord_client(deadline);
}

// The exchanges of the two commands, run on the presence thread one at a time.
void send_activity(ActivityPayload payload, Deadline deadline) {
  ClientSlot& slot = discord_client();
  std::unique_lock lock(slot.mu);
  if (!slot.client) {
    DiscordRpcClient client{std::string(settings::kDiscordAppId)};
    if (auto connected = discord_rpc_connect(client, deadline); !connected) {
      const std::string reason = "connect ipc: " + std::string(connected.error().display_text());
      lock.unlock();
      {
        // Released here: its pipe, if the open got that far, closes.
        DiscordRpcClient failed = std::move(client);
      }
      base::eprint("[tessaryn-rpc] connect failed: " + reason);
      return;
    }
    slot.client = std::move(client);
  }
  if (auto sent = set_activity(*slot.client, activity_of(std::move(payload)), deadline); !sent)
    drop_after_failure(lock, "set_activity", sent.error(), deadline);
}

void send_clear(Deadline deadline) {
  ClientSlot& slot = discord_client();
  std::unique_lock lock(slot.mu);
  if (!slot.client) return;
  if (auto cleared = clear_activity(*slot.client, deadline); !cleared)
    drop_after_failure(lock, "clear_activity", cleared.error(), deadline);
}

}  // namespace

void set_discord_activity(ActivityPayload payload) {
  post_presence_job([payload = std::move(payload)](Deadline deadline) mutable {
    send_activity(std::move(payload), deadline);
  });
}

void clear_discord_activity() { post_presence_job(send_clear); }

void finish_presence() { stop_presence_thread(exchange_deadline()); }

void reset_discord_client(Deadline deadline) {
  ClientSlot& slot = discord_client();
  std::lock_guard lock(slot.mu);
  std::optional<DiscordRpcClient> client = std::exchange(slot.client, std::nullopt);
  if (client) (void)discord_rpc_close(*client, deadline);
}

}  // namespace tessaryn::discord
