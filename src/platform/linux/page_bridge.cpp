// The page side of a window as the backend reaches it: the scripts every top
// document starts with, the bridge calls its pages post (heard only from the
// shown top document, handed to the framework, answered through
// PendingReply), script evaluation with and without a result, and web
// messages to the page.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "framework/bridge.h"
#include "platform/linux/gtk_backend.h"
#include "platform/os.h"

namespace tessaryn::linux_backend {
namespace {

constexpr std::string_view kNotTopFrameText = "bridge calls are accepted from the top-level document only";
constexpr std::string_view kMalformedMessageText = "the page bridge could not read the message";
constexpr std::string_view kNoSecretText = "the page bridge could not start: the system gave no random bytes";

std::string take_gstring(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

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
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  auto refuse = [&](std::string_view text) {
    PendingReply::settle(pending, false, nlohmann::json(std::string(text)).dump());
  };
  auto message =
      decode_bridge_message(jsc_value_is_string(value) ? take_gstring(jsc_value_to_string(value)) : std::string());
  if (!message) {
    refuse(kMalformedMessageText);
    return TRUE;
  }
  if (std::holds_alternative<BridgeOpen>(*message)) {
    // A document of the top frame started: from now on only its calls are heard.
    std::array<std::byte, 16> random{};
    if (auto made = os::system_random(random); !made) {
      w->secret.clear();
      refuse(kNoSecretText);
      return TRUE;
    }
    w->secret = base::hex_lower(random);
    PendingReply::settle(pending, true, base::json_string_literal(w->secret));
    return TRUE;
  }
  auto& call = std::get<BridgeCall>(*message);
  if (auto heard = check_bridge_call(call, w->secret, w->committed); !heard) {
    // A document that is no longer shown, or one the window is leaving.
    if (heard.error() == BridgeRefusal::OtherDocument) {
      refuse(fw::acl_refusal(call.key));
    } else {
      refuse(kNotTopFrameText);
    }
    return TRUE;
  }
  std::erase_if(w->in_flight, [](const auto& held) {
    auto kept = held.lock();
    return !kept || kept->settled();
  });
  w->in_flight.push_back(pending);
  guarded([&] {
    if (!w->callbacks.on_invoke) return;
    w->callbacks.on_invoke(std::move(call.key), std::move(call.args_json), call.raw_payload, w->committed.url(),
                           [pending](bool ok, std::string json) { PendingReply::settle(pending, ok, std::move(json)); });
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

void GtkBackend::post_web_message(NativeWindowId id, const std::string& text) {
  TESSARYN_MAIN_THREAD();
  NativeWindow* w = find(id);
  if (!w) return;
  evaluate_unanswered(*w, web_message_script(text));
}

void GtkBackend::post_web_message_then_eval(NativeWindowId id, const std::string& text, const std::string& then) {
  TESSARYN_MAIN_THREAD();
  // One evaluation: one message to the web process, one turn of its loop.
  if (NativeWindow* w = find(id)) evaluate_unanswered(*w, web_message_then_script(text, then));
}

void GtkBackend::evaluate_unanswered(NativeWindow& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace tessaryn::linux_backend
