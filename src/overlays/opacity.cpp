/*
 * Sets a window's alpha through its native extended style and ties alpha, and for the MDT device
 * also a page class, to focus events. Both attach functions first put the window into its focused
 * look and then register a handler that follows later changes.
 */
#include "overlays/opacity.h"

#include "platform/os.h"

namespace tessaryn::overlays {

void set_window_opacity(const fw::WebviewWindow& window, std::uint8_t alpha) {
  const auto handle = fw::window_hwnd(window);
  if (!handle || *handle == 0) return;
  const os::HWND hwnd = *handle;
  const os::LONG_PTR style = os::get_window_long_ptr(hwnd, os::GWL_EXSTYLE);
  // Alpha can be set only on a layered window, so the style bit has to come first. It is added
  // with OR, which leaves the other extended styles as they were.
  if ((style & os::WS_EX_LAYERED) == 0) {
    (void)os::set_window_long_ptr(hwnd, os::GWL_EXSTYLE, style | os::WS_EX_LAYERED);
  }
  (void)os::set_layered_window_attributes(hwnd, 0, alpha, os::LWA_ALPHA);
}

// The handler outlives this call, so it keeps its own clone of the window instead of the caller's
// reference.
void attach_focus_opacity(const fw::WebviewWindow& window, std::uint8_t unfocused_alpha) {
  set_window_opacity(window, kOpaqueAlpha);
  (void)fw::on_window_event(window, [window = fw::clone_window(window), unfocused_alpha](const fw::WindowEvent& event) {
    if (event.kind != fw::WindowEventKind::Focused) return;
    set_window_opacity(window, event.focused ? kOpaqueAlpha : unfocused_alpha);
  });
}

std::string document_class_script(bool on) {
  std::string script = "try{document.documentElement.classList.toggle(\"";
  // With a second argument toggle sets the class rather than flipping it, so repeated events do no
  // harm. The try block swallows a script error.
  script.append(kMdtDeviceActiveClass).append("\", ").append(on ? "true" : "false").append(");}catch(e){}");
  return script;
}

void set_document_class(const fw::WebviewWindow& window, bool on) {
  (void)fw::eval_script(window, document_class_script(on));
}

void attach_mdt_device_focus(const fw::WebviewWindow& window) {
  set_window_opacity(window, kOpaqueAlpha);
  set_document_class(window, true);
  (void)fw::on_window_event(window, [window = fw::clone_window(window)](const fw::WindowEvent& event) {
    // Alpha belongs to the native window and outlasts a page load, so only the class is set again
    // here.
    if (event.kind == fw::WindowEventKind::PageLoaded) {
      // A freshly loaded document has none of the earlier document's class.
      set_document_class(window, event.focused);
      return;
    }
    if (event.kind != fw::WindowEventKind::Focused) return;
    set_window_opacity(window, event.focused ? kOpaqueAlpha : kFadedMdtDeviceAlpha);
    set_document_class(window, event.focused);
  });
}

}  // namespace tessaryn::overlays
