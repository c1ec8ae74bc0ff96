// How a page's bridge call gets its answer (see page_reply.h).
#include "framework/page_reply.h"

#include <utility>

#include "base/json.h"
#include "framework/core.h"
#include "framework/page_bridge.h"

namespace tessaryn::fw::detail {

PageReply::PageReply(std::unique_ptr<ReplyChannel> channel) : channel_(std::move(channel)), queue_(main_queue()) {}

PageReply::~PageReply() {
  // A process that is ending answers nothing more (as a command's answer).
  if (settled_.load() || !channel_ || process().exiting.load()) return;
  std::string text = encode_bridge_reply(false, base::json_string_literal(kDroppedCallText));
  if (on_main_thread()) {
    channel_->send(text);
    return;
  }
  // Off the main thread the channel goes there to be answered and released;
  // with the loop gone it is released unanswered.
  if (!queue_) return;
  std::shared_ptr<ReplyChannel> channel(std::move(channel_));
  (void)queue_->post([channel, text = std::move(text)] { channel->send(text); });
}

void PageReply::settle(const std::shared_ptr<PageReply>& self, bool ok, std::string json) {
  if (self->settled_.exchange(true) || !self->channel_) return;
  if (on_main_thread()) {
    self->channel_->send(encode_bridge_reply(ok, json));
  } else if (self->queue_) {
    (void)self->queue_->post([self, ok, json = std::move(json)] { self->channel_->send(encode_bridge_reply(ok, json)); });
  }
}

}  // namespace tessaryn::fw::detail
