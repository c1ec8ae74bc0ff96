// The facade's dialogs and processes on linux: the message box, opening a URL
// in the desktop's default handler, starting a program, giving freed memory
// back, and ending the process. The box and the URL use GTK and GIO, so they
// run on the main thread (the framework brings them there).
#include <gtk/gtk.h>

#include <cstdio>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/os.h"

namespace tessaryn::os {
namespace {

// A message box that stays above other windows asks for it.
constexpr unsigned kMbTopmost = 0x00040000;

}  // namespace

int message_box(HWND, const char16_t* text, const char16_t* caption, std::uint32_t type) {
  // The box may come before the loop has set GTK up (a start that failed early).
  if (gdk_display_get_default() == nullptr) gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {  // no display: the caller's standard-error line is all there is
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  GtkMessageType kind = GTK_MESSAGE_INFO;
  switch (type & 0xF0u) {
    case 0x10: kind = GTK_MESSAGE_ERROR; break;
    case 0x20: kind = GTK_MESSAGE_QUESTION; break;
    case 0x30: kind = GTK_MESSAGE_WARNING; break;
    default: break;
  }
  const std::string body = from_wide_lossy(text ? text : u"");
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, kind, GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), from_wide_lossy(caption ? caption : u"").c_str());
  if (type & kMbTopmost) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return IDOK;
}

std::expected<void, std::string> open_url(std::string_view url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no default handler";
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  return {};
}

std::expected<void, std::string> spawn_process(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<gchar*> argv;
  argv.push_back(const_cast<gchar*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Our descriptors (the single-instance socket among them) are not inherited.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "failed to start " + exe;
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  return {};
}

void release_free_memory() { malloc_trim(0); }

void exit_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace tessaryn::os
