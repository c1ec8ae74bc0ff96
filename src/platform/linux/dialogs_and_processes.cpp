// What the backend does for the program beyond its windows: the message box,
// the web engine's name for error texts, opening a URL in the desktop's
// default handler, starting a program, giving freed memory back, and ending
// the process.
#include <cstdio>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/linux/gtk_backend.h"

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
