// The input and overlay tables on the whole program under Wine: the shell
// runs on the headless web-view backend, whose windows are real top-level
// windows of its main thread, over the Win32 OS facade. Keys and buttons go in
// through SendInput; what counts is what Windows itself reports: the window in
// front (GetForegroundWindow), the layered style and alpha
// (GetWindowLongPtrW, GetLayeredWindowAttributes), whether a window is shown.
//
// Each input waits until it has left the program: an observer hook installed
// before the program's own sits at the end of each low-level chain, and an
// observer window procedure sits below the program's subclass of its main
// window. A hook that does not pass an event on, or a subclass that does not
// forward a message, leaves its observer waiting, and the test fails.
// The facade's names and the tables first: Win32's headers define most of
// those names as macros.
#include "platform/os.h"
#include "integration/input/input_cases.h"
#include "integration/overlays/overlay_cases.h"
#include "shell/startup.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "wine/win32_desktop.h"

namespace tessaryn::wintest {
namespace {

using inputcases::Front;
using pageside::app;
using pageside::desk;

::HWND win(os::HWND hwnd) { return reinterpret_cast<::HWND>(hwnd); }

// Waits, polling, until `done` holds (the threads that run the messages
// involved are the program's main thread and the desktop thread).
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Observers at the end of the chains.

std::atomic<long> g_keys_out{0};     // injected key events that left every hook before
std::atomic<long> g_buttons_out{0};  // button events that left every hook before
std::atomic<long> g_raw_out{0};      // raw reports of g_raw_flags the main window's subclass forwarded
std::atomic<int> g_raw_flags{-1};     // the button transition a raw report is awaited for
std::atomic<WNDPROC> g_main_proc{nullptr};

LRESULT CALLBACK observe_keys(int code, WPARAM wparam, LPARAM lparam) {
  const auto* k = reinterpret_cast<const ::KBDLLHOOKSTRUCT*>(lparam);
  if (code == HC_ACTION && (k->flags & LLKHF_INJECTED) != 0) ++g_keys_out;
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

LRESULT CALLBACK observe_buttons(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION && wparam != WM_MOUSEMOVE) ++g_buttons_out;
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

LRESULT CALLBACK observe_main_window(::HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INPUT) {
    ::RAWINPUT report{};
    UINT size = sizeof report;
    if (GetRawInputData(reinterpret_cast<HRAWINPUT>(lparam), RID_INPUT, &report, &size, sizeof(::RAWINPUTHEADER)) !=
            static_cast<UINT>(-1) &&
        report.header.dwType == RIM_TYPEMOUSE && report.data.mouse.usButtonFlags == g_raw_flags.load()) {
      ++g_raw_out;
    }
  }
  return CallWindowProcW(g_main_proc.load(), hwnd, message, wparam, lparam);
}

// Another program's window and the game's, and the observer hooks, on a thread
// of their own that always takes its messages: the program's hooks read the
// game window's title, which the system asks of that thread.
class DesktopThread {
 public:
  DesktopThread() {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, ready = std::move(ready)]() mutable {
      thread_id_ = GetCurrentThreadId();
      TestWindow game(u"Roblox");
      TestWindow other(u"Notepad");
      game_ = game.hwnd();
      other_ = other.hwnd();
      const HINSTANCE exe = GetModuleHandleW(nullptr);
      HHOOK keys = SetWindowsHookExW(WH_KEYBOARD_LL, observe_keys, exe, 0);
      HHOOK buttons = SetWindowsHookExW(WH_MOUSE_LL, observe_buttons, exe, 0);
      hooked_ = keys && buttons;
      ready.set_value();
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      UnhookWindowsHookEx(keys);
      UnhookWindowsHookEx(buttons);
    });
    started.wait();
  }
  ~DesktopThread() {
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  DesktopThread(const DesktopThread&) = delete;
  DesktopThread& operator=(const DesktopThread&) = delete;

  os::HWND game() const { return game_; }
  os::HWND other() const { return other_; }
  bool hooked() const { return hooked_; }

 private:
  std::thread thread_;
  DWORD thread_id_ = 0;
  os::HWND game_ = 0, other_ = 0;
  bool hooked_ = false;
};

// ---------------------------------------------------------------------------
// The drivers.

os::HWND handle_of(std::string_view label) {
  const auto state = desk().window_state(label);
  return state && !state->destroyed ? state->handle : 0;
}

class Win32InputDesk final : public inputcases::InputDesk {
 public:
  explicit Win32InputDesk(const DesktopThread& desktop) : desktop_(desktop) {}
  bool fake() const override { return false; }

  void put_in_front(Front front) override {
    os::HWND hwnd = 0;
    switch (front) {
      case Front::Other: hwnd = desktop_.other(); break;
      case Front::Game: hwnd = desktop_.game(); break;
      case Front::MainWindow: hwnd = handle_of("main"); break;
      case Front::ShellOverlay: hwnd = handle_of("overlay-like"); break;
      case Front::MainChild: FAIL() << "no child window is ever in front";
    }
    ASSERT_TRUE(bring_to_front(hwnd)) << inputcases::front_name(front);
  }

  void key(std::uint32_t vk, bool up) override {
    const long before = g_keys_out.load();
    ASSERT_TRUE(send_key(vk, up));
    ASSERT_TRUE(wait_for([&] { return g_keys_out.load() > before; }))
        << "key " << vk << (up ? " up" : " down") << " never left the program's keyboard hook";
  }

  void button(std::uint32_t down_message, std::uint16_t xbutton, bool up) override {
    const long hooked = g_buttons_out.load();
    g_raw_flags = inputcases::raw_button_flags(down_message, xbutton, up);
    const long raw = g_raw_out.load();
    ASSERT_TRUE(send_mouse(up ? down_message + 1 : down_message, xbutton));
    ASSERT_TRUE(wait_for([&] { return g_buttons_out.load() > hooked; }))
        << "button " << down_message << " never left the program's mouse hook";
    if (input::RAW_INPUT_REGISTERED.load()) {
      ASSERT_TRUE(wait_for([&] { return g_raw_out.load() > raw; }))
          << "button " << down_message << "'s raw report never went past the main window's subclass";
    }
  }

  bool visible(std::string_view label) override {
    const os::HWND hwnd = handle_of(label);
    return hwnd != 0 && IsWindowVisible(win(hwnd));
  }

 private:
  const DesktopThread& desktop_;
};

class Win32OverlayDesk final : public overlaycases::OverlayDesk {
 public:
  overlaycases::Layered layered(std::string_view label) override {
    const Layered state = layered_state(handle_of(label));
    return {state.ex_style, state.alpha, state.flags};
  }
  bool visible(std::string_view label) override {
    const os::HWND hwnd = handle_of(label);
    return hwnd != 0 && IsWindowVisible(win(hwnd));
  }
  bool exists(std::string_view label) override {
    const os::HWND hwnd = handle_of(label);
    return hwnd != 0 && IsWindow(win(hwnd));
  }
  bool click_through(std::string_view label) override {
    return (GetWindowLongPtrW(win(handle_of(label)), GWL_EXSTYLE) & WS_EX_TRANSPARENT) != 0;
  }
};

// ---------------------------------------------------------------------------
// The whole program, in a per-user folder of its own.

class WineShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_.hooked()) << GetLastError();
    root_ = std::filesystem::temp_directory_path() / ("tessaryn-wine-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(root_ / "data");
    for (const auto& [name, value] : {std::pair{"HOME", root_}, std::pair{"XDG_DATA_HOME", root_ / "data"},
                                      std::pair{"XDG_CONFIG_HOME", root_ / "config"}}) {
      ASSERT_EQ(_putenv_s(name, value.string().c_str()), 0);
    }
    ASSERT_EQ(_putenv_s("TESSARYN_RADIO_URL", ""), 0);
    // Clicks land on no window of the test's.
    SetCursorPos(0, GetSystemMetrics(SM_CYSCREEN) - 1);

    exit_ = headless::start_process([] { shell::run(); });
    running_ = true;
    ASSERT_TRUE(desk().wait_for_window("main").has_value()) << "the main window never appeared";
    pageside::sync();
    ASSERT_TRUE(desk().wait_until([] { return static_cast<bool>(app()); }));
    desk().set_monitors({overlaycases::monitor(1920, 1080, 1.0)});
    const os::HWND main = handle_of("main");
    ASSERT_TRUE(IsWindow(win(main))) << "the main window is a window of the system's";
    g_main_proc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(win(main), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(observe_main_window)));
    ASSERT_NE(g_main_proc.load(), nullptr);
  }

  void TearDown() override {
    if (running_) {
      (void)fw::request_exit(app(), 0);
      ASSERT_EQ(exit_.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(exit_.get(), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  DesktopThread desktop_;
  Win32InputDesk input_{desktop_};
  Win32OverlayDesk overlays_;

 private:
  std::filesystem::path root_;
  std::future<int> exit_;
  bool running_ = false;
};

// The names the tables have on the fake desktop.
using Ptt = WineShell;
using ToggleKeys = WineShell;
using OverlayToggles = WineShell;
using HudEnsure = WineShell;

TEST_F(Ptt, KeysByTheirPageNames) { inputcases::keys_by_their_page_names(input_); }
TEST_F(Ptt, LowLevelMouseMatchesOnlyTheBoundButton) { inputcases::buttons_by_their_page_names(input_); }
TEST_F(Ptt, MainWindowInFrontSilencesPushToTalk) { inputcases::push_to_talk_by_the_window_in_front(input_); }
TEST_F(ToggleKeys, NamesResolveAndEachOverlayTogglesOnItsKey) {
  inputcases::each_toggle_key_opens_its_overlay(input_);
}
TEST_F(ToggleKeys, OnlyTheGameInFrontToggles) { inputcases::toggle_keys_by_the_window_in_front(input_); }
TEST_F(OverlayToggles, FadeFollowsTheFocus) { overlaycases::fade_follows_the_focus(overlays_); }
TEST_F(OverlayToggles, TogglesShowHideAndClose) { overlaycases::toggles_show_hide_and_close(overlays_); }
TEST_F(HudEnsure, StripsAreClickThrough) { overlaycases::strips_are_click_through(overlays_); }

}  // namespace
}  // namespace tessaryn::wintest
