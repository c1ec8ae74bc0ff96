#include "input/hook_binding.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "framework/runtime.h"
#include "framework/window.h"
#include "input/hooks.h"
#include "input/key_names.h"
#include "platform/os.h"
#include "site/window_labels.h"

namespace tessaryn::input {
namespace {

constexpr std::pair<std::string_view, std::uint32_t> kMouseButtonNames[] = {
    {"middle", kPttMouseMiddle},      {"mouse3", kPttMouseMiddle},       {"auxclick", kPttMouseMiddle},
    {"middleclick", kPttMouseMiddle}, {"mousebutton3", kPttMouseMiddle}, {"back", kPttMouseBack},
    {"mouse4", kPttMouseBack},        {"mouseback", kPttMouseBack},      {"mousebutton4", kPttMouseBack},
    {"forward", kPttMouseForward},    {"mouse5", kPttMouseForward},      {"mousebutton5", kPttMouseForward},
    {"mouseforward", kPttMouseForward},
};

using Installer = InstallAnswer (*)(const fw::AppHandle& app);

// Has the main thread run `install` and waits for its answer. The channel's
// one slot lets the task's send complete when it runs inline on a calling
// main thread, before anyone receives.
InstallAnswer install_on_main_thread(const fw::AppHandle& app, Installer install, std::string_view closed_text) {
  auto [sender, receiver] = fw::sync_channel<InstallAnswer>(1);
  auto task = [task_app = fw::clone_app_handle(app), sender = std::move(sender), install] {
    (void)sender.send(install(task_app));
  };
  if (auto posted = fw::run_on_main_thread(app, std::move(task)); !posted) {
    return std::unexpected("run_on_main_thread: " + fw::error_text(posted.error()));
  }
  auto answer = receiver.recv();
  if (!answer) return std::unexpected(std::string(closed_text));
  return std::move(*answer);
}

InstallAnswer install_ptt_hooks_on_main_thread(const fw::AppHandle& app) { return install_ptt_hooks(app); }

InstallAnswer install_overlay_hook_on_main_thread(const fw::AppHandle& app) {
  // Without a main window (or its handle) the toggle keys still work: the
  // main window then never counts as in front.
  if (const auto window = fw::get_webview_window(app, site::kMainWindowLabel)) {
    if (const auto hwnd = fw::window_hwnd(*window)) PTT_HOOK_MAIN_HWND.store(*hwnd);
  }
  return install_keyboard_hook();
}

std::optional<std::uint32_t> mouse_mode_of_folded(std::string_view folded) {
  for (const auto& [name, mode] : kMouseButtonNames) {
    if (name == folded) return mode;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> ptt_mouse_mode_of_name(std::string_view key) {
  return mouse_mode_of_folded(base::ascii_lower(base::trim_unicode_whitespace(key)));
}

InstallAnswer sync_radio_ptt_key(const fw::AppHandle& app, std::string_view key) {
  HOOK_APP_HANDLE.fill(app);
  PTT_PRESSED.store(false);
  // Exactly one of the two is non-zero afterwards; the new one is stored first.
  if (const auto mode = ptt_mouse_mode_of_name(key)) {
    PTT_MOUSE_MODE.store(*mode);
    PTT_VK.store(0);
  } else {
    PTT_VK.store(key_name_to_vk(key).value_or(os::VK_CAPITAL));
    PTT_MOUSE_MODE.store(kPttMouseNone);
  }
  return install_on_main_thread(app, &install_ptt_hooks_on_main_thread, "PTT hook install channel closed");
}

InstallAnswer sync_overlay_toggle_keys(const fw::AppHandle& app, std::string_view mdt_key,
                                       std::string_view radio_key, std::string_view phone_key) {
  HOOK_APP_HANDLE.fill(app);
  const std::uint32_t mdt = key_name_to_vk(mdt_key).value_or(0);
  const std::uint32_t radio = key_name_to_vk(radio_key).value_or(0);
  const std::uint32_t phone = key_name_to_vk(phone_key).value_or(0);
  MDT_TOGGLE_VK.exchange(mdt);
  RADIO_TOGGLE_VK.exchange(radio);
  PHONE_TOGGLE_VK.exchange(phone);
  // The next down of each bound key counts as a new press.
  MDT_TOGGLE_PRESSED.exchange(false);
  RADIO_TOGGLE_PRESSED.exchange(false);
  PHONE_TOGGLE_PRESSED.exchange(false);
  return install_on_main_thread(app, &install_overlay_hook_on_main_thread, "overlay hook install channel closed");
}

}  // namespace tessaryn::input
