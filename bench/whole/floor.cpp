// The floor of the whole-program benchmarks: a bare WebKitGTK window, what
// any program showing the same page costs at the least. Its script-message
// handler "floor" answers every message at once with false; with --key it
// also listens for that keycode's raw presses and releases on the root
// window (XInput2) and dispatches the page events a push-to-talk key gives.
//
//   tessaryn_floor URL DATA_DIR [--key KEYCODE]
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace {

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_boolean(jsc_value_get_context(value), FALSE);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

struct KeyListener {
  Display* display = nullptr;
  int opcode = 0;
  int keycode = 0;
  WebKitWebView* view = nullptr;
};

void dispatch(WebKitWebView* view, bool down) {
  const char* script = down ? "window.dispatchEvent(new CustomEvent(\"mdt-radio-ptt-start\"));"
                            : "window.dispatchEvent(new CustomEvent(\"mdt-radio-ptt-stop\"));";
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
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
    if (ours) dispatch(listener->view, down);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--key")) {
    std::fprintf(stderr, "usage: %s URL DATA_DIR [--key KEYCODE]\n", argv[0]);
    return 2;
  }
  gdk_set_allowed_backends("x11");
  gtk_init(nullptr, nullptr);

  const std::string data = argv[2];
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (data + "/webview").c_str(), "base-cache-directory", (data + "/webview-cache").c_str(),
      nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);

  KeyListener listener;
  listener.view = view;
  if (argc == 5) {
    listener.keycode = std::atoi(argv[4]);
    if (!listen_for_key(listener)) {
      std::fprintf(stderr, "no XInput2 on this display\n");
      return 1;
    }
  }
  webkit_web_view_load_uri(view, argv[1]);
  gtk_main();
  return 0;
}
