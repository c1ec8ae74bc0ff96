// How a page's bridge call gets its answer (see page_replies.h).
#include "platform/linux/page_replies.h"

#include <functional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/linux/gtk_backend.h"

namespace tessaryn::linux_backend {
namespace {

constexpr std::string_view kDroppedCallText = "the call was dropped before it was answered";

template <class F>
void post_to_main(F body) {
  auto* task = new std::function<void()>(std::move(body));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded([&] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

PendingReply::~PendingReply() {
  auto* reply = std::exchange(reply_, nullptr);
  auto* context = std::exchange(context_, nullptr);
  bool settled = settled_.load();
  auto finish = [reply, context, settled] {
    if (!settled) send(reply, context, false, nlohmann::json(std::string(kDroppedCallText)).dump());
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  if (fw::is_main_thread()) {
    finish();
  } else {
    post_to_main(std::move(finish));
  }
}

void PendingReply::settle(const std::shared_ptr<PendingReply>& self, bool ok, std::string json) {
  if (self->settled_.exchange(true)) return;
  if (fw::is_main_thread()) {
    send(self->reply_, self->context_, ok, json);
  } else {
    post_to_main([self, ok, json = std::move(json)] { send(self->reply_, self->context_, ok, json); });
  }
}

void PendingReply::send(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const std::string& json) {
  // The answer travels as text: the bridge script turns it into a resolved
  // value or a rejection with a plain string.
  std::string text = encode_bridge_reply(ok, json);
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace tessaryn::linux_backend
