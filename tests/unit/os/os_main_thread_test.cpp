// The OS desktop attached to a running application: hooks installed on the
// framework's main thread see injected input there, on a framework window's
// native handle, and input stops cleanly once the loop has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "framework/app.h"
#include "framework/window.h"
#include "platform/headless/desktop.h"
#include "platform/headless/os_desktop.h"
#include "platform/os.h"

namespace tessaryn {
namespace {

std::promise<fw::AppHandle> g_ready;
std::atomic<int> g_on_main{0};
std::atomic<int> g_off_main{0};
std::atomic<os::HWND> g_window_seen{0};

os::LRESULT keyboard_hook(int code, os::WPARAM w, os::LPARAM l) {
  (fw::is_main_thread() ? g_on_main : g_off_main)++;
  return os::call_next_hook_ex(0, code, w, l);
}

os::LRESULT window_proc(os::HWND hwnd, std::uint32_t message, os::WPARAM, os::LPARAM) {
  if (message == os::WM_INPUT && fw::is_main_thread()) g_window_seen = hwnd;
  return 0;
}

fw::Result<void> setup(fw::App& app) {
  headless::attach_os_desktop(app.handle());
  if (os::set_windows_hook_ex(os::WH_KEYBOARD_LL, &keyboard_hook, os::get_module_handle(nullptr), 0) == 0)
    return fw::fail("hook: " + os::os_error_debug_text(static_cast<std::int32_t>(os::get_last_error())));
  g_ready.set_value(app.handle());
  return {};
}

TEST(OsOnMainThread, InputReachesHooksAndWindowsOnTheMainThread) {
  auto exit_code = headless::start_process([] {
    auto builder = fw::new_app_builder();
    builder.set_setup_hook(&setup);
    fw::AppContext context;
    context.config = {{"identifier", "test.tessaryn.os"}};
    auto app = fw::build_app(std::move(builder), std::move(context));
    if (!app) throw fw::FatalError{app.error().text};
    fw::run_app(std::move(*app), nullptr);
  });
  auto ready = g_ready.get_future();
  ASSERT_EQ(ready.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const fw::AppHandle app = ready.get();

  for (int i = 0; i < 20; ++i) {
    auto r = headless::os_desktop().send_key(os::VK_CAPITAL, i % 2 == 1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->passed_on);
  }
  EXPECT_EQ(g_on_main.load(), 20);
  EXPECT_EQ(g_off_main.load(), 0);

  // A framework window's native handle is a window of the OS desktop.
  auto built = fw::build_webview_window(
      fw::new_webview_window_builder(app, "main", *base::Url::parse("https://site.test/")));
  ASSERT_TRUE(built);
  auto hwnd = fw::window_hwnd(*built);
  ASSERT_TRUE(hwnd);
  ASSERT_NE(os::set_window_long_ptr(*hwnd, os::GWLP_WNDPROC, os::wndproc_to_long_ptr(&window_proc)), 0);
  os::RAWINPUTDEVICE device{os::HID_USAGE_PAGE_GENERIC, os::HID_USAGE_GENERIC_MOUSE, os::RIDEV_INPUTSINK, *hwnd};
  ASSERT_TRUE(os::register_raw_input_devices(&device, 1, sizeof device));
  EXPECT_EQ(headless::os_desktop().send_raw_mouse(os::RI_MOUSE_MIDDLE_BUTTON_DOWN), 1u);
  EXPECT_EQ(g_window_seen.load(), *hwnd);

  ASSERT_TRUE(fw::request_exit(app, 0));
  ASSERT_EQ(exit_code.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(exit_code.get(), 0);
  // The loop has gone: injected input is not delivered, and nothing waits for it.
  EXPECT_FALSE(headless::os_desktop().send_key(os::VK_CAPITAL, false).has_value());
  headless::os_desktop().reset();
}

}  // namespace
}  // namespace tessaryn
