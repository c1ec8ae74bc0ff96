// A page's bridge call waiting for its answer. The framework may answer from
// any thread; the answer itself goes back through the engine's reply channel
// on the main thread, as the envelope the bridge script reads. A call that is
// dropped unanswered is rejected, so the page's promise always settles.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "framework/backend.h"

namespace tessaryn::fw::detail {

class MainQueue;

class PageReply {
 public:
  // Main thread. A message without a channel is answered nowhere.
  explicit PageReply(std::unique_ptr<ReplyChannel> channel);
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  // Any thread; an unsettled call is rejected.
  ~PageReply();

  bool settled() const { return settled_.load(); }

  // Any thread: the first answer reaches the page, every later one is dropped.
  static void settle(const std::shared_ptr<PageReply>& self, bool ok, std::string json);

 private:
  std::unique_ptr<ReplyChannel> channel_;
  std::shared_ptr<MainQueue> queue_;
  std::atomic<bool> settled_{false};
};

}  // namespace tessaryn::fw::detail
