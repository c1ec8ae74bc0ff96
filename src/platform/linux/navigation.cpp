// Where a window's pages may go: the program's own loads, the navigation
// handler's word on the top document's navigations (decided before the
// request or at the response), new-window requests (always refused), and the
// commit that changes the document bridge calls are attributed to.
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "platform/linux/gtk_backend.h"

namespace tessaryn::linux_backend {

void GtkBackend::navigate(NativeWindowId id, const std::string& url) {
  TESSARYN_MAIN_THREAD();
  if (NativeWindow* w = find(id)) {
    w->own_load = url;
    webkit_web_view_load_uri(w->view, url.c_str());
  }
}

// The navigation handler sees the top document's navigations only.
// WebKitGTK asks about every frame's navigation too, and its navigation
// action carries nothing that tells a frame's from the top document's; the
// response decision does (is_main_frame_main_resource). So a navigation
// that is surely the top document's (the window's first document, an
// address this program loads) is judged before its request goes out, and
// any other is judged when its response arrives, only if it is the top
// document's main resource: a frame loads whatever the window's rules say,
// and never moves the window. Schemes the engine cannot load have no
// response; they are judged at once.
gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    const bool top = w->committed_url.empty() || uri == w->own_load;
    if (uri == w->own_load) w->own_load.clear();
    if (!top && engine_loads(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    const bool allowed = ask_navigation(*w, uri);
    if (top && allowed) w->allowed_top = uri;
    decide(decision, allowed);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    std::string uri = raw ? raw : "";
    if (std::exchange(w->allowed_top, {}) == uri) return FALSE;
    if (ask_navigation(*w, uri)) return FALSE;  // WebKit's default: show it, or download what it cannot show
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;  // new-window requests are decided in "create"
}

bool GtkBackend::ask_navigation(NativeWindow& w, const std::string& uri) {
  bool allowed = true;
  guarded([&] {
    if (w.callbacks.on_navigation) allowed = w.callbacks.on_navigation(uri);
  });
  return allowed;
}

void GtkBackend::decide(WebKitPolicyDecision* decision, bool allowed) {
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
}

// Whether WebKit loads `uri` itself, so that its top-document load reaches
// the response decision.
bool GtkBackend::engine_loads(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = base::ascii_lower(uri.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "data" || scheme == "blob" || scheme == "about" ||
         scheme == "file";
}

// A page asked for a new window (script or link). The handler is told, and
// no window opens whatever it answers: WebKitGTK has no window of its own to
// open, and the answer carries no window of the application's.
GtkWidget* GtkBackend::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  guarded([&] {
    if (w->callbacks.on_new_window) (void)w->callbacks.on_new_window(uri ? uri : "");
  });
  return nullptr;
}

// The view's URI changes as soon as a load is asked for, long before its
// document replaces the shown one: only the main frame's commit changes the
// document calls are attributed to. (Same-document navigations keep the
// origin, so the committed URL still judges them.)
void GtkBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
    case WEBKIT_LOAD_REDIRECTED: break;
    case WEBKIT_LOAD_COMMITTED:
      w->committed_url = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
      bound_paint_hold(*w);
      break;
    case WEBKIT_LOAD_FINISHED:
      release_paint(*w);
      guarded([&] {
        if (w->callbacks.on_page_loaded) w->callbacks.on_page_loaded(gtk_window_is_active(w->window));
      });
      break;
  }
}

}  // namespace tessaryn::linux_backend
