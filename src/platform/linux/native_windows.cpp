// A framework window's native side: its GtkWindow and web view made from the
// window's spec, the table of open windows, and the window's own signals
// (close asked for, destroyed, focus, first map, realize).
#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os.h"
#include "platform/linux/gtk_backend.h"
#include "platform/linux/window_icons.h"

// Last: X11's headers define macros (None, Status ...) that our headers' names would collide with.
#include <X11/Xatom.h>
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
  // An overlay over the game: it floats over a focused fullscreen window too.
  w->floating = spec.floats_over_fullscreen;
  w->min = spec.min_inner_size;
  w->max = spec.max_inner_size;
  if (spec.inner_size) w->requested = *spec.inner_size;

  w->content = webkit_user_content_manager_new();
  // The bridge's handler exists in its own script world only, which only
  // the bridge script of the top frame runs in.
  for (const auto& script : fw::page_bridge_scripts(page_transport())) {
    add_top_frame_script(w->content, script.source, script.world);
  }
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
  if (spec.icon) set_icon(*w, *spec.icon, spec.decorations);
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
  // Only a view painted without compositing has its first paint held.
  if (paints_without_compositing(w.view)) g_signal_connect(w.view, "draw", G_CALLBACK(on_view_draw), &w);
  hold_paint(w);
}

bool GtkBackend::paints_without_compositing(WebKitWebView* view) {
  return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)) ==
         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

// --- the first paint -------------------------------------------------------
//
// A new view has nothing to paint until its first document is laid out. Asked
// to paint before that, the engine with its compositing off (the
// WEBKIT_DISABLE_COMPOSITING_MODE workaround, which the settings report as
// never accelerating) holds the main thread until the web process has painted,
// up to half a second, and every key, page call and window of the program
// waits meanwhile. So such a view is not painted until its first page has
// loaded, and at most kPaintHoldAfterCommit after that page was committed (a
// page still loading its images by then shows what it has), or
// kPaintHoldBeforeCommit when no page is committed at all (a first address
// refused, or a server that does not answer). With compositing on, the engine
// never waits so, and the view paints as soon as it has something.

void GtkBackend::hold_paint(NativeWindow& w) {
  if (!paints_without_compositing(w.view)) return;
  w.paint_held = true;
  end_paint_hold_in(w, kPaintHoldBeforeCommit);
}

void GtkBackend::bound_paint_hold(NativeWindow& w) {
  if (w.paint_held) end_paint_hold_in(w, kPaintHoldAfterCommit);
}

void GtkBackend::end_paint_hold_in(NativeWindow& w, std::chrono::milliseconds delay) {
  if (w.paint_hold_source) g_source_remove(w.paint_hold_source);
  w.paint_hold_source = g_timeout_add(static_cast<guint>(delay.count()), on_paint_hold_passed, &w);
}

gboolean GtkBackend::on_paint_hold_passed(gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  w->paint_hold_source = 0;
  release_paint(*w);
  return G_SOURCE_REMOVE;
}

void GtkBackend::release_paint(NativeWindow& w) {
  if (w.paint_hold_source) g_source_remove(std::exchange(w.paint_hold_source, 0));
  if (std::exchange(w.paint_held, false)) gtk_widget_queue_draw(GTK_WIDGET(w.view));
}

gboolean GtkBackend::on_view_draw(GtkWidget*, cairo_t*, gpointer data) {
  // TRUE ends the signal before the engine's own handler paints.
  return static_cast<NativeWindow*>(data)->paint_held ? TRUE : FALSE;
}

// The icon in the sizes the desktop shows, scaled once and shared by every
// window given the same icon; none for an unusable image.
const std::vector<base::Image>& GtkBackend::icon_in_sizes(const base::Image& icon) {
  const IconSource source{icon.width, icon.height,
                          std::hash<std::string_view>{}(std::string_view(
                              reinterpret_cast<const char*>(icon.rgba.data()), icon.rgba.size()))};
  if (source != icon_source_ || icon_sizes_.empty()) {
    icon_source_ = source;
    icon_sizes_ = icon_sizes(icon);
    icon_property_.clear();
    // Scaling needs working buffers a few times the icon's size; the
    // allocator would keep them for the process's lifetime.
    os::release_free_memory();
  }
  return icon_sizes_;
}

// The icon on the realized window. A decorated window gets it through GTK,
// which also draws it into the old-style icon hints for window managers that
// read only those, about 6 ms on the main thread. The overlays, undecorated
// and never iconified, get the icon property alone, set here in one request.
void GtkBackend::set_icon(NativeWindow& w, const base::Image& icon, bool decorated) {
  const std::vector<base::Image>& sizes = icon_in_sizes(icon);
  if (sizes.empty()) return;
  if (decorated) {
    GList* list = nullptr;
    for (const base::Image& image : sizes) {
      GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
      list = g_list_append(list, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                           static_cast<int>(image.width),
                                                           static_cast<int>(image.height),
                                                           static_cast<int>(image.width * 4)));
      g_bytes_unref(bytes);
    }
    gtk_window_set_icon_list(w.window, list);
    g_list_free_full(list, g_object_unref);
    return;
  }
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  // A property set in one request, in 4-byte units, as GDK allows it.
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  const long units = XExtendedMaxRequestSize(display) ? XExtendedMaxRequestSize(display) : XMaxRequestSize(display);
  const auto limit = static_cast<std::size_t>(std::clamp(units - 100, 0L, 262144L));
  if (icon_property_.empty() || icon_property_limit_ != limit) {
    icon_property_ = icon_property(sizes, limit);
    icon_property_limit_ = limit;
  }
  if (icon_property_.empty()) return;
  XChangeProperty(display, GDK_WINDOW_XID(gdk),
                  gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gdk), "_NET_WM_ICON"), XA_CARDINAL,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(icon_property_.data()),
                  static_cast<int>(icon_property_.size()));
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
  if (w->paint_hold_source) g_source_remove(std::exchange(w->paint_hold_source, 0));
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
