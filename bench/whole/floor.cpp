// The floor of the whole-program benchmarks: a bare WebKitGTK window, what
// any program showing the same pages costs at the least. Its script-message
// handler "floor" answers every message at once; the options add, one by
// one, the work the program does for the figure being measured, done the
// plainest way the engine offers:
//
//   tessaryn_floor URL DATA_DIR [--key KEYCODE] [--bridge-world] [--poll]
//                  [--view URL WIDTHxHEIGHT]...
//
//   --key KEYCODE   listens for that keycode's raw presses and releases on
//                   the root window (XInput2) and dispatches the page events
//                   a push-to-talk key gives, in the page and then in each
//                   open view, as the program does in each of its windows
//   --bridge-world  the handler lives in an isolated script world only; the
//                   page reaches it through the smallest bridge that keeps it
//                   away from the handler: window.__FLOOR_BRIDGE__.invoke(key)
//                   dispatches a DOM event, a script in that world posts the
//                   key and hands the reply back as a DOM event. Each view
//                   has a bridge of its own too (its own content manager, so
//                   that a message's sender is known by the manager it
//                   reaches, as in the program's windows)
//   --poll          once a second evaluates a short expression in the page
//                   and reads its result
//   --view          a window the page may open: a transparent window of that
//                   size whose view is related to the first (same web
//                   process), loading URL
//
// Messages to "floor" (a string): "open" opens the first --view not open
// (answers true, or false when there is none left), "show N" and "hide N"
// show and hide the Nth (from 0) while open, "close N" destroys its window
// (the next "open" builds it again); anything else answers false.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace {

constexpr const char* kWorld = "floor-bridge";

// The page's side of the isolated-world bridge: a pending promise per call,
// settled by the answer event.
constexpr const char* kPageBridge = R"JS((function () {
  var pending = Object.create(null), next = 1;
  window.addEventListener('floor-answer', function (ev) {
    var detail = ev.detail, cut = detail.indexOf(' ');
    var id = detail.slice(0, cut), settle = pending[id];
    if (!settle) return;
    delete pending[id];
    settle(detail.slice(cut + 1));
  });
  window.__FLOOR_BRIDGE__ = { invoke: function (key) {
    return new Promise(function (resolve) {
      var id = next++;
      pending[id] = resolve;
      window.dispatchEvent(new CustomEvent('floor-call', { detail: id + ' ' + key }));
    });
  } };
})();)JS";

// The isolated world's side: the only script that sees the handler.
constexpr const char* kWorldBridge = R"JS((function () {
  if (window !== window.top) return;
  var channel = window.webkit.messageHandlers.floor;
  window.addEventListener('floor-call', function (ev) {
    var detail = ev.detail, cut = detail.indexOf(' '), id = detail.slice(0, cut);
    channel.postMessage(detail.slice(cut + 1)).then(function (value) {
      window.dispatchEvent(new CustomEvent('floor-answer', { detail: id + ' ' + String(value) }));
    });
  });
})();)JS";

struct View {
  std::string url;
  int width = 0, height = 0;
  GtkWidget* window = nullptr;
};

struct Floor {
  WebKitWebView* main = nullptr;
  std::vector<View> views;
  bool bridge_world = false;
};

WebKitUserContentManager* new_content(Floor& floor);

GtkWidget* open_view(Floor& floor, View& v) {
  WebKitUserContentManager* content = floor.bridge_world ? new_content(floor) : nullptr;
  auto* view = WEBKIT_WEB_VIEW(content ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", floor.main,
                                                      "user-content-manager", content, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", floor.main, nullptr));
  if (content) g_object_unref(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  gtk_window_set_default_size(GTK_WINDOW(window), v.width, v.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, v.url.c_str());
  gtk_widget_show_all(window);
  return window;
}

JSCValue* answer(Floor& floor, JSCContext* context, const std::string& message) {
  if (message == "open") {
    for (auto& v : floor.views) {
      if (v.window) continue;
      v.window = open_view(floor, v);
      return jsc_value_new_boolean(context, TRUE);
    }
    return jsc_value_new_boolean(context, FALSE);
  }
  const bool show = message.starts_with("show "), close = message.starts_with("close ");
  if (show || close || message.starts_with("hide ")) {
    const std::size_t n = std::strtoul(message.c_str() + message.find(' ') + 1, nullptr, 10);
    if (n < floor.views.size() && floor.views[n].window) {
      GtkWidget*& window = floor.views[n].window;
      if (show) gtk_widget_show(window);
      else if (close) gtk_widget_destroy(std::exchange(window, nullptr));
      else gtk_widget_hide(window);
      return jsc_value_new_boolean(context, TRUE);
    }
  }
  return jsc_value_new_boolean(context, FALSE);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  std::string message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = text;
    g_free(text);
  }
  JSCValue* result = answer(*static_cast<Floor*>(data), jsc_value_get_context(value), message);
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

// The result of the poll's expression is read, as a caller would.
void on_polled(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    g_free(jsc_value_to_json(value, 0));
    g_object_unref(value);
  }
  if (error) g_error_free(error);
}

gboolean poll(gpointer view) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "1", -1, nullptr, nullptr, nullptr, on_polled, nullptr);
  return G_SOURCE_CONTINUE;
}

struct KeyListener {
  Display* display = nullptr;
  int opcode = 0;
  int keycode = 0;
  Floor* floor = nullptr;
};

void dispatch(const Floor& floor, bool down) {
  const char* script = down ? "window.dispatchEvent(new CustomEvent(\"mdt-radio-ptt-start\"));"
                            : "window.dispatchEvent(new CustomEvent(\"mdt-radio-ptt-stop\"));";
  webkit_web_view_evaluate_javascript(floor.main, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (const View& v : floor.views) {
    if (!v.window) continue;
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(v.window)));
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

gboolean on_x_input(gint, GIOCondition, gpointer data) {
  auto* listener = static_cast<KeyListener*>(data);
  while (XPending(listener->display)) {
    XEvent ev;
    XNextEvent(listener->display, &ev);
    if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != listener->opcode) continue;
    if (!XGetEventData(listener->display, &ev.xcookie)) continue;
    const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
    const bool ours = raw->detail == listener->keycode;
    const bool down = ev.xcookie.evtype == XI_RawKeyPress;
    XFreeEventData(listener->display, &ev.xcookie);
    if (ours) dispatch(*listener->floor, down);
  }
  return G_SOURCE_CONTINUE;
}

bool listen_for_key(KeyListener& listener) {
  listener.display = XOpenDisplay(nullptr);
  if (!listener.display) return false;
  int event = 0, error = 0, major = 2, minor = 2;
  if (!XQueryExtension(listener.display, "XInputExtension", &listener.opcode, &event, &error)) return false;
  if (XIQueryVersion(listener.display, &major, &minor) != Success) return false;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(listener.display, DefaultRootWindow(listener.display), &mask, 1);
  XFlush(listener.display);
  g_unix_fd_add(ConnectionNumber(listener.display), G_IO_IN, on_x_input, &listener);
  return true;
}

void add_script(WebKitUserContentManager* content, const char* source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// A content manager with the handler "floor", answering for `floor`; with
// the bridge world, the handler lives in that world and the bridge's two
// scripts run in each top frame.
WebKitUserContentManager* new_content(Floor& floor) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message), &floor);
  if (floor.bridge_world) {
    add_script(content, kWorldBridge, kWorld);
    add_script(content, kPageBridge, nullptr);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor",
                                                                          floor.bridge_world ? kWorld : nullptr);
  return content;
}

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s URL DATA_DIR [--key KEYCODE] [--bridge-world] [--poll] [--view URL WIDTHxHEIGHT]...\n",
               self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage(argv[0]);
  int keycode = 0;
  bool polled = false;
  Floor floor;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--key" && i + 1 < argc) keycode = std::atoi(argv[++i]);
    else if (arg == "--bridge-world") floor.bridge_world = true;
    else if (arg == "--poll") polled = true;
    else if (arg == "--view" && i + 2 < argc) {
      View v;
      v.url = argv[++i];
      if (std::sscanf(argv[++i], "%dx%d", &v.width, &v.height) != 2) return usage(argv[0]);
      floor.views.push_back(v);
    } else return usage(argv[0]);
  }
  gdk_set_allowed_backends("x11");
  gtk_init(nullptr, nullptr);

  const std::string data = argv[2];
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (data + "/webview").c_str(), "base-cache-directory", (data + "/webview-cache").c_str(),
      nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  WebKitUserContentManager* content = new_content(floor);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  floor.main = view;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);

  KeyListener listener;
  listener.floor = &floor;
  if (keycode) {
    listener.keycode = keycode;
    if (!listen_for_key(listener)) {
      std::fprintf(stderr, "no XInput2 on this display\n");
      return 1;
    }
  }
  if (polled) g_timeout_add_seconds(1, poll, view);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_main();
  return 0;
}
