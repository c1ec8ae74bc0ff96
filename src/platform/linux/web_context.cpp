// The web engine behind every window: one web context (cookies and storage in
// the per-user data folder, downloads refused), views that share one web
// process, and how the windows are revived when that process ends.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/linux/gtk_backend.h"
#include "platform/linux/web_stores.h"

namespace tessaryn::linux_backend {
namespace {

// How long a start waits for the engine of a copy that just ended to write
// the page storage and let it go. On a busy disk that writing takes seconds;
// the engine ends such a process itself 10 s after its program has gone, so
// a start that gave up sooner would read storage about to change under it.
constexpr std::chrono::seconds kStoresReleaseLimit{10};

}  // namespace

void GtkBackend::set_web_data_directory(std::string directory) {
  TESSARYN_MAIN_THREAD();
  data_directory_ = std::move(directory);
  if (data_directory_.empty() || stores_wait_.joinable()) return;
  // A copy that ended just before may still be writing the page storage
  // (web_stores.h). Its engine is given the moment it needs on a thread of
  // its own while the start goes on; the program starts (the loop's ready
  // hook, which builds the first window) once it has let go.
  stores_free_->store(false);
  stores_wait_ = std::jthread([backend = std::weak_ptr(self_), free = stores_free_,
                               stores = std::vector<std::filesystem::path>{data_directory_ + "/webview",
                                                                           data_directory_ + "/webview-cache"}] {
    if (!wait_until_stores_released(stores, kStoresReleaseLimit)) {
      base::eprint("the web engine of a copy that ended still has the page storage open after " +
                   std::to_string(kStoresReleaseLimit.count()) + " s; starting without waiting longer");
    }
    free->store(true);
    post(backend, &GtkBackend::start_when_ready);
  });
}

// One web context for every window: the windows share cookies and storage,
// kept in the per-user data folder when the framework named one.
WebKitWebContext* GtkBackend::web_context() {
  if (context_) return context_;
  WebKitWebsiteDataManager* data = nullptr;
  if (!data_directory_.empty()) {
    std::string base = data_directory_ + "/webview";
    std::string cache = data_directory_ + "/webview-cache";
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    context_ = webkit_web_context_new();
  }
  // No page may save a file: every download (an attachment, a type the
  // engine cannot show, a link with "download") is cancelled before it
  // has a destination, so nothing reaches the disk.
  g_signal_connect(context_, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     webkit_download_cancel(download);
                   }),
                   nullptr);
  return context_;
}

// Every window shows pages of the same site: a view related to one that
// is already open shares its web process (and the context's network
// session) instead of starting one of its own. The content manager
// (scripts, bridge handler) and policies stay the new view's own.
WebKitWebView* GtkBackend::new_view(WebKitWebView* related, WebKitUserContentManager* content,
                                    WebKitWebsitePolicies* policies) {
  return WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                content, "website-policies", policies, nullptr)
                                 : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                                "user-content-manager", content, "website-policies", policies,
                                                nullptr));
}

// The view a new one shares its web process with: the oldest open
// window's (the main window's while it is open). None before the first
// window or after the last is gone: the new view then starts the process
// the later ones share.
WebKitWebView* GtkBackend::related_view() const {
  for (const auto& [id, window] : windows_) {
    if (window->view) return window->view;
  }
  return nullptr;
}

// --- a web process that ends -------------------------------------------
// Every view shares one web process, so its end reaches them all at once:
// each view's "web-process-terminated" tells the framework, which fails the
// calls its page was waiting for and, one round after the last of them, has
// the windows revived together (or gives up on a process that keeps
// ending). The oldest window (the main window while it is open) reloads its
// current page, which starts a new process; every other window gets a new
// view related to it, on the page the window was built on, so that the set
// shares one process again (reloading each view would start a process for
// each).

void GtkBackend::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  guarded([&] {
    if (w->callbacks.on_web_process_gone) w->callbacks.on_web_process_gone(std::string(ending_text(reason)));
  });
}

std::string_view GtkBackend::ending_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended by the program";
  }
  return "ended";
}

void GtkBackend::revive_views(const std::vector<NativeWindowId>& gone) {
  TESSARYN_MAIN_THREAD();
  if (windows_.empty()) return;
  NativeWindow* oldest = windows_.begin()->second.get();
  if (std::ranges::find(gone, oldest->id) != gone.end()) reload(*oldest);
  for (NativeWindowId id : gone) {
    if (NativeWindow* w = find(id); w && w != oldest) rebuild_view(*w, oldest->view);
  }
}

// The same view, its current page loaded again in a new process (or its
// first one, when it had not shown any page yet).
void GtkBackend::reload(NativeWindow& w) {
  // The view paints anew from the new process: nothing until the page is back.
  hold_paint(w);
  if (w.committed_url.empty()) {
    w.own_load = w.first_url;
    webkit_web_view_load_uri(w.view, w.own_load.c_str());
  } else {
    webkit_web_view_reload(w.view);
  }
}

// A new view in the same window, sharing `related`'s process, with the old
// view's scripts, bridge, policies and background, on the window's first page.
void GtkBackend::rebuild_view(NativeWindow& w, WebKitWebView* related) {
  WebKitWebView* old = w.view;
  g_signal_handlers_disconnect_by_data(old, &w);
  const bool focused = gtk_window_get_focus(w.window) == GTK_WIDGET(old);
  GdkRGBA background{};
  webkit_web_view_get_background_color(old, &background);
  w.view = new_view(related, w.content, webkit_web_view_get_website_policies(old));
  webkit_web_view_set_background_color(w.view, &background);
  gtk_container_remove(GTK_CONTAINER(w.window), GTK_WIDGET(old));  // its last reference
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  connect_view(w);
  w.committed_url.clear();
  w.allowed_top.clear();
  w.own_load = w.first_url;
  webkit_web_view_load_uri(w.view, w.own_load.c_str());
  gtk_widget_show(GTK_WIDGET(w.view));
  if (focused) gtk_widget_grab_focus(GTK_WIDGET(w.view));
}

}  // namespace tessaryn::linux_backend
