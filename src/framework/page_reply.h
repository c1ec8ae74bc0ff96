// A page's bridge call waiting for its answer. The framework may answer from
// any thread; the reply itself goes back to WebKit on the main thread. A call
// that is dropped unanswered is rejected, so the page's promise always
// settles.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

namespace tessaryn::linux_backend {

class PendingReply {
 public:
  // Main thread: holds the reply WebKit handed the call's message with.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context);
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Any thread; an unsettled call is rejected.
  ~PendingReply();

  bool settled() const { return settled_.load(); }

  // Any thread: the first answer reaches the page, every later one is dropped.
  static void settle(const std::shared_ptr<PendingReply>& self, bool ok, std::string json);

 private:
  static void send(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const std::string& json);

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> settled_{false};
};

}  // namespace tessaryn::linux_backend
