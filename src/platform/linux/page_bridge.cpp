// The page side of a window as the backend reaches it: the scripts every top
// document starts with, the page bridge's messages (handed to the framework
// with the committed URL and a reply channel), script evaluation with and
// without a result.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/gtk_backend.h"

namespace tessaryn::linux_backend {
namespace {

std::string take_gstring(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The reply WebKit handed a message with: the promise the bridge's
// postMessage returned settles with the text sent.
class ScriptMessageReply final : public fw::ReplyChannel {
 public:
  ScriptMessageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ScriptMessageReply(const ScriptMessageReply&) = delete;
  ScriptMessageReply& operator=(const ScriptMessageReply&) = delete;
  ~ScriptMessageReply() override {
    if (fw::is_main_thread()) {
      release(reply_, context_);
      return;
    }
    // Released where WebKit lives.
    struct Held {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, new Held{reply_, context_},
        [](gpointer data) {
          auto* held = static_cast<Held*>(data);
          release(held->reply, held->context);
          delete held;
        });
  }

  void send(const std::string& text) override {
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

// A script for the top frame's documents, run at their start in the page's
// world or in the named one.
void GtkBackend::add_top_frame_script(WebKitUserContentManager* content, const std::string& source,
                                      std::string_view world) {
  const std::string world_name(world);
  WebKitUserScript* script =
      world.empty() ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
                    : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                       world_name.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

gboolean GtkBackend::on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  // Only the top frame's documents run the bridge: a message is the main frame's.
  fw::PageMessage message{jsc_value_is_string(value) ? take_gstring(jsc_value_to_string(value)) : std::string(),
                          w->committed_url, true,
                          std::make_unique<ScriptMessageReply>(reply, jsc_value_get_context(value))};
  guarded([&] {
    if (w->callbacks.on_page_message) w->callbacks.on_page_message(std::move(message));
  });
  return TRUE;
}

void GtkBackend::eval(NativeWindowId id, const std::string& script, std::function<void(std::string json)> callback) {
  TESSARYN_MAIN_THREAD();
  NativeWindow* w = find(id);
  if (!w) {
    if (callback) guarded([&] { callback("null"); });
    return;
  }
  auto* pending = callback ? new std::function<void(std::string)>(std::move(callback)) : nullptr;
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, pending ? on_eval_done : nullptr, pending);
}

void GtkBackend::on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void(std::string)>> callback(static_cast<std::function<void(std::string)>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) g_error_free(error);
  guarded([&] {
    std::string json = "null";
    if (value && !jsc_value_is_undefined(value)) {
      if (gchar* text = jsc_value_to_json(value, 0)) json = take_gstring(text);
    }
    (*callback)(std::move(json));
  });
  if (value) g_object_unref(value);
}

}  // namespace tessaryn::linux_backend
