// Test API of the headless OS facade: a fake desktop behind src/platform/os.h.
//
// Windows are records keyed by handle. Any non-zero handle names a window
// (created on first use, so the framework's native handles work as they are)
// until destroy_window() retires it. Each window starts with the desktop's own
// window procedure, which records the messages that reach it.
//
// Injected input goes through the installed hooks (newest first), and raw
// input to the windows registered for it, on the desktop's main thread: the
// thread a runner hands tasks to (attach_os_desktop() uses the framework's main
// thread). With no runner, input is delivered on the injecting thread. Every
// injection waits until it has been handled.
//
// All members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/window.h"
#include "platform/os.h"

namespace tessaryn::headless {

using os::HHOOK;
using os::HWND;
using os::LONG_PTR;
using os::LPARAM;
using os::LRESULT;
using os::RAWINPUTDEVICE;
using os::WNDPROC;
using os::WPARAM;

// Hands a task to the main thread; false when it cannot be delivered. Called
// on the main thread itself it must run the task at once (the injection waits
// for it), as fw::run_on_main_thread does.
using MainThreadRunner = std::function<bool(std::move_only_function<void()>)>;

// The facade calls whose failure can be injected. The selector of fail_next
// narrows a failure to calls with that first value: the hook id
// (SetWindowsHookEx), the index (Get/SetWindowLongPtr), the command
// (GetRawInputData), the pipe number (OpenDiscordPipe).
enum class OsFn {
  SetWindowsHookEx,
  UnhookWindowsHookEx,
  GetWindowLongPtr,
  SetWindowLongPtr,
  RegisterRawInputDevices,
  GetRawInputData,
  SetLayeredWindowAttributes,
  GetWindowText,
  FormatMessage,
  MessageBox,
  OpenDiscordPipe,
  ReadPipe,
  WritePipe,
  ShellExecute,
};

// How one injected event went through a hook chain.
struct InputResult {
  LRESULT result = 0;      // what the first hook returned (0 with no hook)
  bool passed_on = false;  // the event left the chain: every hook called the next one
};

struct OsWindowState {
  bool destroyed = false;
  LONG_PTR ex_style = 0;
  WNDPROC proc = nullptr;                   // the current window procedure
  std::optional<std::uint8_t> alpha;        // the last layered alpha set
  std::uint32_t color_key = 0;
  std::uint32_t layered_flags = 0;
  std::u16string title;
  HWND parent = 0;
};

struct WindowMessage {
  std::uint32_t message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  bool operator==(const WindowMessage&) const = default;
};

// One facade call, with its Win32 name ("SetWindowsHookExW") and the values
// that identify it (hook id; handle and index; handle and alpha; …).
struct OsCall {
  std::string function;
  std::vector<std::intptr_t> args;
};

// The local Discord client's end of one numbered pipe. It takes one
// connection at a time; bytes sent before the program connects wait for it.
class DiscordPipeEnd {
 public:
  // Everything the program has written, over all connections.
  std::string received() const;
  // Waits until received() holds at least `bytes` bytes.
  bool wait_received(std::size_t bytes, std::chrono::milliseconds timeout) const;
  // Bytes for the program's reads.
  void send(std::string_view bytes);
  // Ends the current connection from this side: the program's reads give the
  // end of data, its writes fail with ERROR_NO_DATA.
  void hang_up();
  bool connected() const;
  int connections() const;  // how many times the program connected

 private:
  friend struct PipeAccess;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string to_program_;
  std::string from_program_;
  std::uint64_t connection_ = 0;  // id of the current or last connection
  bool connected_ = false;
  int connections_ = 0;
};

// One shell_execute call as the headless desktop recorded it.
struct ShellExecution {
  std::u16string verb, file, parameters, directory;
  int show = 0;
};

class OsDesktop {
 public:
  // Back to an empty desktop: no windows, hooks, registrations, records,
  // failures or runner; the default message tables.
  void reset();
  void set_main_thread_runner(MainThreadRunner runner);

  // Windows.
  void add_window(HWND hwnd, std::u16string title = {}, HWND parent = 0);
  void destroy_window(HWND hwnd);
  void set_window_title(HWND hwnd, std::u16string title);
  void set_parent(HWND child, HWND parent);
  void set_foreground_window(HWND hwnd);  // 0: no window in front
  OsWindowState window_state(HWND hwnd) const;
  // The messages that reached the window's original procedure.
  std::vector<WindowMessage> delivered_messages(HWND hwnd) const;

  // Hooks of one kind, in call order (newest first).
  std::vector<HHOOK> hooks(int id) const;

  // Input. A nullopt result: the main thread could not take the event.
  // A key event (WM_KEYUP/WM_KEYDOWN unless `message` is given; LLKHF_UP is
  // added for a release).
  std::optional<InputResult> send_key(std::uint32_t vk, bool up, std::uint32_t message = 0,
                                      std::uint32_t flags = 0);
  // A mouse event for the low-level mouse hooks; `xbutton` goes into the high
  // word of mouseData.
  std::optional<InputResult> send_mouse(std::uint32_t message, std::uint16_t xbutton = 0);
  // A raw mouse report with these RI_MOUSE_* flags, to every window registered
  // for the mouse that takes it now; returns how many windows handled it.
  std::size_t send_raw_mouse(std::uint16_t button_flags);
  // A raw report of any device type straight to one window's procedure.
  std::optional<LRESULT> send_raw_input(HWND hwnd, std::uint32_t type, std::uint16_t button_flags,
                                        WPARAM wparam = os::RIM_INPUTSINK);
  // A message to a window's current procedure.
  std::optional<LRESULT> send_message(HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam);
  std::vector<RAWINPUTDEVICE> raw_input_registrations() const;

  // Failures: the next `times` matching calls fail with `code`.
  void fail_next(OsFn fn, std::uint32_t code, std::optional<std::intptr_t> selector = std::nullopt, int times = 1);
  // Message tables of format_message (the system's, and NTDLL.DLL's).
  void set_system_message(std::uint32_t id, std::u16string text);
  void remove_system_message(std::uint32_t id);
  void set_ntdll_message(std::uint32_t id, std::u16string text);
  void set_ntdll_loaded(bool loaded);

  // Records. Message boxes are the desktop's: message_box() logs the call,
  // and headless::desktop().message_boxes() lists the boxes.
  std::vector<OsCall> calls() const;
  std::vector<std::string> call_names() const;
  void clear_calls();

  // Programs started through shell_execute, in order (none is run).
  std::vector<ShellExecution> shell_executions() const;
  // The desktop stands in for Windows and starts Windows programs; false
  // makes it one that does not, as linux.
  void set_starts_windows_programs(bool starts);

  // The Discord client listening on discord-ipc-<index>.
  std::shared_ptr<DiscordPipeEnd> listen_discord_pipe(unsigned index);
  void stop_listening(unsigned index);
};

OsDesktop& os_desktop();

// Delivers injected input on the application's main thread.
inline void attach_os_desktop(const fw::AppHandle& app) {
  os_desktop().set_main_thread_runner([app](std::move_only_function<void()> task) {
    return fw::run_on_main_thread(app, std::move(task)).has_value();
  });
}

}  // namespace tessaryn::headless
