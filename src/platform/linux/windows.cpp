// A framework window's native side: its GtkWindow and web view made from the
// window's spec, the table of open windows, and the window's own signals
// (close asked for, destroyed, focus, first map, realize).
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/linux/gtk_backend.h"
#include "platform/linux/window_icons.h"

// Last: X11's headers define macros (None, Status ...) that our headers' names would collide with.
#include <gdk/gdkx.h>

namespace tessaryn::linux_backend {
namespace {

// The one argument of the web view's default set we understand: media may
// start without a user gesture.
bool asks_autoplay_without_gesture(const std::string& args) {
  std::istringstream words(args);
  for (std::string word; words >> word;) {
    if (word == "--autoplay-policy=no-user-gesture-required") return true;
  }
  return false;
}

}  // namespace

fw::Result<NativeWindowId> GtkBackend::create_window(const fw::WindowSpec& spec, fw::WindowCallbacks callbacks) {
  TESSARYN_MAIN_THREAD();
  if (!initialized_) return fw::fail("the desktop is not initialized");
  auto native = std::make_unique<NativeWindow>();
  auto* w = native.get();
  w->backend = this;
  w->id = next_id_++;
  w->callbacks = std::move(callbacks);
  w->resizable = spec.resizable;
  // An undecorated window kept above the others is an overlay over the
  // game: it floats over a focused fullscreen window too.
  w->floating = spec.always_on_top && !spec.decorations;
  w->min = spec.min_inner_size;
  w->max = spec.max_inner_size;
  if (spec.inner_size) w->requested = *spec.inner_size;

  w->content = webkit_user_content_manager_new();
  // The bridge's handler exists in its own script world only, which only
  // the bridge script of the top frame runs in.
  add_top_frame_script(w->content, world_bridge_script(), kBridgeWorldName);
  add_top_frame_script(w->content, page_bridge_script());
  if (!spec.init_script.empty()) add_top_frame_script(w->content, spec.init_script);
  std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
  g_signal_connect(w->content, signal.c_str(), G_CALLBACK(on_bridge_message), w);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          w->content, std::string(kBridgeHandlerName).c_str(), std::string(kBridgeWorldName).c_str())) {
    g_object_unref(w->content);
    return fw::fail("failed to create the page bridge of window " + spec.label);
  }

  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay",
      spec.browser_args && asks_autoplay_without_gesture(*spec.browser_args) ? WEBKIT_AUTOPLAY_ALLOW
                                                                              : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND,
      nullptr);
  w->view = new_view(related_view(), w->content, policies);
  g_object_unref(policies);
  g_object_unref(w->content);  // the view holds it now
  if (!w->view) return fw::fail("failed to create the web view of window " + spec.label);

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWidget* widget = GTK_WIDGET(w->window);
  gtk_window_set_title(w->window, spec.title.c_str());
  if (spec.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, rgba);
    }
    gtk_widget_set_app_paintable(widget, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  gtk_window_set_decorated(w->window, spec.decorations);
  // A window the user may not resize is still resizable to GTK: GTK would
  // hold a fixed-size window at its content's natural size (a web view's is
  // its page's), so its size hints pin it instead (apply_size_hints).
  gtk_window_set_resizable(w->window, TRUE);
  gtk_window_set_deletable(w->window, spec.closable);
  gtk_window_set_keep_above(w->window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(w->window, spec.skip_taskbar);
  if (spec.icon) {
    if (GList* icons = icon_list(*spec.icon)) gtk_window_set_icon_list(w->window, icons);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  fw::LogicalSize size = fw::clamp_inner_size(w->requested, w->min, w->max);
  apply_size_hints(*w, size_units(size.width), size_units(size.height));
  gtk_window_set_default_size(w->window, size_units(size.width), size_units(size.height));
  if (spec.position) {
    gtk_window_move(w->window, position_units(spec.position->x), position_units(spec.position->y));
  } else if (spec.center) {
    gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  }

  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w);
  auto* functions = new WindowFunctions{spec.minimizable, spec.maximizable};
  g_signal_connect(w->window, "realize", G_CALLBACK(on_realize), functions);
  connect_view(*w);

  // The first load goes out before the window is realized and shown: the
  // engine starts the page's process then, and it boots meanwhile.
  w->own_load = w->first_url = spec.url.href();
  webkit_web_view_load_uri(w->view, w->own_load.c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  // Realized now so that the native handle exists for hidden windows too.
  gtk_widget_realize(widget);
  if (w->floating) floating_.adopt(w->window);
  windows_.emplace(w->id, std::move(native));
  if (spec.visible) {
    gtk_window_set_focus_on_map(w->window, spec.focused);
    // Focused once it is on the screen: without a window manager nobody
    // else gives a new window the focus.
    if (spec.focused) g_signal_connect(w->window, "map-event", G_CALLBACK(on_first_map), w);
    gtk_widget_show(widget);
    if (w->floating) floating_.shown(w->window);
  }
  return w->id;
}

bool GtkBackend::is_visible(NativeWindowId id) {
  TESSARYN_MAIN_THREAD();
  NativeWindow* w = find(id);
  return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
}

std::uintptr_t GtkBackend::native_handle(NativeWindowId id) {
  TESSARYN_MAIN_THREAD();
  NativeWindow* w = find(id);
  if (!w) return 0;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
  return gdk && GDK_IS_X11_WINDOW(gdk) ? static_cast<std::uintptr_t>(gdk_x11_window_get_xid(gdk)) : 0;
}

NativeWindow* GtkBackend::find(NativeWindowId id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.get();
}

void GtkBackend::connect_view(NativeWindow& w) {
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  if (w.floating) g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_floating_press), &w);
}

// The icon in the sizes the desktop shows, made once and shared by every
// window given the same icon; null for an unusable image.
GList* GtkBackend::icon_list(const base::Image& icon) {
  if (icon_list_ && icon.width == icon_source_.width && icon.height == icon_source_.height &&
      icon.rgba == icon_source_.rgba) {
    return icon_list_;
  }
  g_list_free_full(std::exchange(icon_list_, nullptr), g_object_unref);
  icon_source_ = icon;
  for (const base::Image& image : icon_sizes(icon)) {
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(bytes);
    icon_list_ = g_list_append(icon_list_, pixbuf);
  }
  return icon_list_;
}

// --- signals -------------------------------------------------------------

gboolean GtkBackend::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  request_close(*static_cast<NativeWindow*>(data));
  return TRUE;  // destroyed by request_close when allowed
}

void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  GtkBackend* self = w->backend;
  NativeWindowId id = w->id;
  if (w->floating) self->floating_.forget(w->window);
  // Nothing may reach this record after it is gone.
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->content, w);
  g_signal_handlers_disconnect_by_data(w->window, w);
  webkit_user_content_manager_unregister_script_message_handler_in_world(
      w->content, std::string(kBridgeHandlerName).c_str(), std::string(kBridgeWorldName).c_str());
  auto callbacks = std::move(w->callbacks);
  self->windows_.erase(id);
  guarded([&] {
    if (callbacks.on_destroyed) callbacks.on_destroyed();
  });
}

gboolean GtkBackend::on_first_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_map), data);
  auto* w = static_cast<NativeWindow*>(data);
  if (w->floating) {
    w->backend->floating_.focus(w->window);
  } else {
    gtk_window_present(GTK_WINDOW(widget));
  }
  return FALSE;
}

// A click into a floating window gives it the focus, as a window manager
// does for the windows it manages. The page sees the click as well.
gboolean GtkBackend::on_floating_press(GtkWidget*, GdkEventButton*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  if (!gtk_window_is_active(w->window)) w->backend->floating_.focus(w->window);
  return FALSE;
}

gboolean GtkBackend::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  guarded([&] {
    if (w->callbacks.on_focus) w->callbacks.on_focus(true);
  });
  return FALSE;
}

gboolean GtkBackend::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  guarded([&] {
    if (w->callbacks.on_focus) w->callbacks.on_focus(false);
  });
  return FALSE;
}

void GtkBackend::on_realize(GtkWidget* widget, gpointer data) {
  auto* functions = static_cast<WindowFunctions*>(data);
  if (GdkWindow* gdk = gtk_widget_get_window(widget); gdk && (!functions->minimizable || !functions->maximizable)) {
    int mask = GDK_FUNC_ALL;
    if (!functions->minimizable) mask |= GDK_FUNC_MINIMIZE;
    if (!functions->maximizable) mask |= GDK_FUNC_MAXIMIZE;
    // With GDK_FUNC_ALL set, the other bits name what is taken away.
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(mask));
  }
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_realize), data);
  delete functions;
}

}  // namespace tessaryn::linux_backend

namespace tessaryn::linux_backend {
namespace {

constexpr std::string_view kProcessGoneText = "the web process ended before the call was answered";

}  // namespace

void GtkBackend::set_web_data_directory(std::string directory) {
  TESSARYN_MAIN_THREAD();
  data_directory_ = std::move(directory);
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
// each view's "web-process-terminated" marks its window and fails the
// calls its page was waiting for, and one round after the last of them
// revives the windows together. The oldest window (the main window while
// it is open) reloads its current page, which starts a new process; every
// other window gets a new view related to it, on the page the window was
// built on, so that the set shares one process again (reloading each view
// would start a process for each). A process that keeps ending is not
// revived for ever: its third end within a minute is the engine's failure.

void GtkBackend::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  guarded([&] { w->backend->web_process_ended(*w, reason); });
}

std::string_view GtkBackend::ending_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended by the program";
  }
  return "ended";
}

void GtkBackend::web_process_ended(NativeWindow& w, WebKitWebProcessTerminationReason reason) {
  TESSARYN_MAIN_THREAD();
  if (w.process_gone) return;
  w.process_gone = true;
  // The page that made these calls is gone with its process: each is
  // answered now, and an answer that comes later finds it settled.
  for (auto& held : std::exchange(w.in_flight, {})) {
    if (auto call = held.lock(); call && !call->settled()) {
      PendingReply::settle(call, false, nlohmann::json(std::string(kProcessGoneText)).dump());
      ++calls_failed_;
    }
  }
  ending_ = reason;
  if (std::exchange(revive_pending_, true)) return;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        auto* backend = static_cast<GtkBackend*>(self);
        guarded([&] { backend->revive(); });
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkBackend::revive() {
  revive_pending_ = false;
  const auto now = std::chrono::steady_clock::now();
  ends_.push_back(now);
  while (now - ends_.front() > kEndsWindow) ends_.pop_front();
  std::vector<NativeWindowId> gone;
  for (const auto& [id, window] : windows_) {
    if (window->process_gone) gone.push_back(id);
  }
  const std::string what = "the web process " + std::string(ending_text(ending_));
  const auto failed = std::exchange(calls_failed_, 0);
  if (ends_.size() >= kMaxEnds) {
    // The windows stay as they are; the program ends after its message.
    std::string message = "the web process ended " + std::to_string(ends_.size()) + " times within " +
                          std::to_string(kEndsWindow.count()) + " seconds (the last time it " +
                          std::string(ending_text(ending_)) + ")";
    if (hooks_.engine_lost) {
      hooks_.engine_lost(std::move(message));
    } else {
      base::eprint(message);
    }
    return;
  }
  base::eprint(what + ": reloading " + std::to_string(gone.size()) + " window" + (gone.size() == 1 ? "" : "s") +
               ", " + std::to_string(failed) + " bridge call" + (failed == 1 ? "" : "s") + " in flight failed");
  if (gone.empty()) return;
  NativeWindow* oldest = windows_.begin()->second.get();
  if (oldest->process_gone) reload(*oldest);
  for (NativeWindowId id : gone) {
    if (NativeWindow* w = find(id); w && w != oldest) rebuild_view(*w, oldest->view);
  }
}

// The same view, its current page loaded again in a new process (or its
// first one, when it had not shown any page yet).
void GtkBackend::reload(NativeWindow& w) {
  w.process_gone = false;
  if (w.committed.url().empty()) {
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
  w.process_gone = false;
  w.secret.clear();
  w.committed = CommittedPage{};
  w.allowed_top.clear();
  w.own_load = w.first_url;
  webkit_web_view_load_uri(w.view, w.own_load.c_str());
  gtk_widget_show(GTK_WIDGET(w.view));
  if (focused) gtk_widget_grab_focus(GTK_WIDGET(w.view));
}

}  // namespace tessaryn::linux_backend

namespace tessaryn::linux_backend {
namespace {

// A message box that stays above other windows asks for it.
constexpr unsigned kMbTopmost = 0x00040000;

// Ends the process at once: the framework has done its clean-up, and other
// threads may still be running, so no static destructors run.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

void GtkBackend::message_box(std::string_view text, std::string_view caption, unsigned flags) {
  TESSARYN_MAIN_THREAD();
  if (!initialized_) {
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return;  // no display: the caller's standard-error line is all there is
    initialized_ = true;
  }
  GtkMessageType type = GTK_MESSAGE_INFO;
  switch (flags & 0xF0u) {
    case 0x10: type = GTK_MESSAGE_ERROR; break;
    case 0x20: type = GTK_MESSAGE_QUESTION; break;
    case 0x30: type = GTK_MESSAGE_WARNING; break;
    default: break;
  }
  std::string body(text);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(caption).c_str());
  if (flags & kMbTopmost) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

fw::WebEngine GtkBackend::web_engine() const {
  return {"WebKitGTK, the web engine", "the web engine package (libwebkit2gtk-4.1-0 on Debian and Ubuntu)"};
}

fw::Result<void> GtkBackend::open_url(std::string_view url) {
  TESSARYN_MAIN_THREAD();
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no default handler";
    if (error) g_error_free(error);
    return fw::fail(text);
  }
  return {};
}

fw::Result<void> GtkBackend::spawn_process(const std::string& exe, const std::vector<std::string>& args) {
  TESSARYN_MAIN_THREAD();
  std::vector<gchar*> argv;
  argv.push_back(const_cast<gchar*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Our descriptors (the single-instance socket among them) are not inherited.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "failed to start " + exe;
    if (error) g_error_free(error);
    return fw::fail(text);
  }
  return {};
}

void GtkBackend::release_free_memory() {
  TESSARYN_MAIN_THREAD();
  malloc_trim(0);
}

void GtkBackend::exit_process(int code) { end_process(code); }

}  // namespace tessaryn::linux_backend
