// The OS facade on Win32, checked against what the system itself reports:
// low-level hooks see SendInput keys and buttons and pass them on, raw mouse
// input reaches a subclassed window, the foreground window and its title,
// layered alpha read back, the system's error texts, the Discord pipe against
// a named-pipe server of the test's own, and random bytes.
// The facade's names first: Win32's headers define most of them as macros.
#include "platform/os.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "input/key_names.h"
#include "wine/win32_desktop.h"

namespace tessaryn::os {
namespace {

using namespace std::chrono_literals;
using wintest::pump_until;
using wintest::TestWindow;

// One event as a hook saw it. The defaulted comparison covers all three members, so comparing
// whole vectors checks the message, the code, the hook and the order at once.
struct Seen {
  std::uint32_t message;
  std::uint32_t code;  // the virtual-key code, or the X button
  int hook;
  bool operator==(const Seen&) const = default;
};
// Needs no lock: the system calls low-level hooks on the thread that installed them, while that
// thread pumps messages, and the sender thread in inject never touches this vector.
std::vector<Seen> g_seen;

// A hook procedure gets no user pointer, so the template argument is what tells two installed
// copies apart in g_seen.
template <int N>
LRESULT keyboard_hook(int code, WPARAM wparam, LPARAM lparam) {
  const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
  // Only injected events count, so a key pressed on a real keyboard during the run does not upset
  // the expected list.
  if ((k->flags & LLKHF_INJECTED) != 0) g_seen.push_back({static_cast<std::uint32_t>(wparam), k->vkCode, N});
  // Passing the event on is what lets the hook installed earlier see it. Without this call only
  // the newest keyboard hook would record anything.
  return call_next_hook_ex(0, code, wparam, lparam);
}

LRESULT mouse_hook(int code, WPARAM wparam, LPARAM lparam) {
  const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
  // Moves are left out because a pointer may move at any time. The X button sits in the high word
  // of mouseData: 0x00020000 is recorded as 2, XBUTTON2, while a middle button gives 0.
  if (wparam != WM_MOUSEMOVE) g_seen.push_back({static_cast<std::uint32_t>(wparam), hiword(m->mouseData), 0});
  return call_next_hook_ex(0, code, wparam, lparam);
}

// Input from another thread, as from another program, while this one pumps:
// the system hands each event to the hooks on this thread and waits for them.
void inject(const std::function<void()>& send) {
  std::atomic<bool> sent = false;
  std::thread sender([&] {
    send();
    sent = true;
  });
  // EXPECT rather than ASSERT, because an early return here would skip the join, and destroying a
  // joinable thread ends the whole program.
  EXPECT_TRUE(pump_until([&] { return sent.load(); }));
  sender.join();
}

TEST(WindowsOs, HooksSeeInjectedKeysAndButtonsNewestFirstAndPassThemOn) {
  const HINSTANCE exe = get_module_handle(nullptr);
  ASSERT_NE(exe, 0u);
  const HHOOK first = set_windows_hook_ex(WH_KEYBOARD_LL, keyboard_hook<1>, exe, 0);
  // Installed last and therefore called first: the system puts each new hook at the head of its
  // chain.
  const HHOOK second = set_windows_hook_ex(WH_KEYBOARD_LL, keyboard_hook<2>, exe, 0);
  const HHOOK mouse = set_windows_hook_ex(WH_MOUSE_LL, mouse_hook, exe, 0);
  ASSERT_TRUE(first && second && mouse) << get_last_error();

  // Keys by the names the page stores, and the mouse buttons the shell binds.
  struct Key {
    const char* name;
    std::uint32_t vk;
  };
  const Key keys[] = {{"f5", VK_F5}, {"q", 0x51}, {"capslock", VK_CAPITAL}, {"`", VK_OEM_3}, {"]", VK_OEM_6}};
  std::vector<Seen> expected;
  for (const auto& key : keys) {
    ASSERT_EQ(input::key_name_to_vk(key.name), key.vk) << key.name;
    inject([&] {
      EXPECT_TRUE(wintest::send_key(key.vk, false));
      EXPECT_TRUE(wintest::send_key(key.vk, true));
    });
    // Each message passes hook 2 and then hook 1 before the next message begins. For q that makes
    // four entries: down at 2, down at 1, up at 2, up at 1.
    for (std::uint32_t message : {WM_KEYDOWN, WM_KEYUP})
      for (int hook : {2, 1}) expected.push_back({message, key.vk, hook});
  }
  struct Button {
    std::uint32_t down;
    std::uint16_t xbutton;
  };
  for (const Button b : {Button{WM_MBUTTONDOWN, 0}, Button{WM_XBUTTONDOWN, XBUTTON1}, Button{WM_XBUTTONDOWN, XBUTTON2}}) {
    // The X buttons share one pair of messages and differ only in the xbutton value, so that value
    // has to go with the release as well as with the press.
    const std::uint32_t up = b.down == WM_MBUTTONDOWN ? WM_MBUTTONUP : WM_XBUTTONUP;
    inject([&] {
      EXPECT_TRUE(wintest::send_mouse(b.down, b.xbutton));
      EXPECT_TRUE(wintest::send_mouse(up, b.xbutton));
    });
    expected.push_back({b.down, b.xbutton, 0});
    expected.push_back({up, b.xbutton, 0});
  }
  // Five keys with two messages and two hooks give 20 entries, three buttons with two messages
  // give 6, so 26 are awaited. The comparison after it also catches surplus entries and a wrong
  // order.
  EXPECT_TRUE(pump_until([&] { return g_seen.size() >= expected.size(); }));
  EXPECT_EQ(g_seen, expected);

  // Unhooked, a hook sees nothing more; a second unhook fails.
  EXPECT_TRUE(unhook_windows_hook_ex(second));
  EXPECT_FALSE(unhook_windows_hook_ex(second));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HOOK_HANDLE);
  // Start from an empty list, so that the comparison below holds the F9 events alone.
  g_seen.clear();
  inject([] {
    wintest::send_key(VK_F9, false);
    wintest::send_key(VK_F9, true);
  });
  EXPECT_TRUE(pump_until([] { return g_seen.size() >= 2; }));
  // Hook 1 still gets both events, which shows that removing the newer hook left the rest of the
  // chain working.
  EXPECT_EQ(g_seen, (std::vector<Seen>{{WM_KEYDOWN, VK_F9, 1}, {WM_KEYUP, VK_F9, 1}}));
  unhook_windows_hook_ex(first);
  unhook_windows_hook_ex(mouse);
}

TEST(WindowsOs, HookInstallationErrorsAreTheSystems) {
  const HINSTANCE exe = get_module_handle(nullptr);
  // Clear the thread's last error, so that the nonzero value checked below must come from the
  // failed installation and not from an earlier call.
  set_last_error(0);
  EXPECT_EQ(set_windows_hook_ex(99, keyboard_hook<1>, exe, 0), 0u);
  EXPECT_NE(get_last_error(), 0u);
  EXPECT_EQ(get_module_handle(u"no-such-module.dll"), 0u);
  EXPECT_EQ(get_last_error(), ERROR_MOD_NOT_FOUND);
  EXPECT_NE(get_module_handle(u"ntdll.dll"), 0u);
}

std::vector<std::uint16_t> g_raw_flags;
std::vector<std::uint32_t> g_forwarded;
// The procedure the window had before the swap. raw_input_proc hands every message on to it, so it
// must be set before the window gets its next message.
WNDPROC g_previous = nullptr;

LRESULT raw_input_proc(HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INPUT) {
    RAWINPUTHEADER header{};
    std::uint32_t size = sizeof header;
    // The header is read first to learn the device type, so that only mouse reports go through the
    // full read below.
    if (get_raw_input_data(static_cast<HRAWINPUT>(lparam), RID_HEADER, &header, &size, sizeof header) !=
            RAW_INPUT_ERROR &&
        header.dwType == RIM_TYPEMOUSE) {
      RAWINPUT report{};
      // With a null buffer the call copies nothing, returns 0 and stores the needed byte count in
      // size. Starting from 0 shows that the count really comes from the call, and the read that
      // follows passes it on as the buffer size.
      size = 0;
      EXPECT_EQ(get_raw_input_data(static_cast<HRAWINPUT>(lparam), RID_INPUT, nullptr, &size, sizeof header), 0u);
      EXPECT_LE(size, sizeof report);
      if (get_raw_input_data(static_cast<HRAWINPUT>(lparam), RID_INPUT, &report, &size, sizeof header) !=
              RAW_INPUT_ERROR &&
          report.data.mouse.usButtonFlags != 0) {
        // Reports without button flags, such as plain movement, never get here, so each entry is
        // one button transition.
        g_raw_flags.push_back(report.data.mouse.usButtonFlags);
      }
    }
  }
  if (message == WM_APP + 7) g_forwarded.push_back(message);
  // WM_INPUT is forwarded too, after it has been read: the system's default handling of that
  // message does the cleanup for it.
  return call_window_proc(g_previous, hwnd, message, wparam, lparam);
}

TEST(WindowsOs, RawMouseInputReachesTheSubclassedWindowWhichForwardsTheRest) {
  TestWindow window(u"raw input");
  const HWND hwnd = window.hwnd();
  g_previous = long_ptr_to_wndproc(set_window_long_ptr(hwnd, GWLP_WNDPROC, wndproc_to_long_ptr(raw_input_proc)));
  ASSERT_NE(g_previous, nullptr);
  EXPECT_EQ(long_ptr_to_wndproc(get_window_long_ptr(hwnd, GWLP_WNDPROC)), &raw_input_proc);
  // RIDEV_INPUTSINK asks for input even while the window is in the background, which only makes
  // sense with a target window, so a zero target is refused.
  RAWINPUTDEVICE no_target{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_MOUSE, RIDEV_INPUTSINK, 0};
  EXPECT_FALSE(register_raw_input_devices(&no_target, 1, sizeof no_target));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  RAWINPUTDEVICE mouse{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_MOUSE, RIDEV_INPUTSINK, hwnd};
  ASSERT_TRUE(register_raw_input_devices(&mouse, 1, sizeof mouse)) << get_last_error();

  // Each button's report is awaited before the next is sent: sent together,
  // one of the four reports was now and then missing under Wine.
  const std::pair<std::uint32_t, std::uint16_t> buttons[] = {
      {WM_XBUTTONDOWN, XBUTTON2}, {WM_XBUTTONUP, XBUTTON2}, {WM_MBUTTONDOWN, 0}, {WM_MBUTTONUP, 0}};
  for (const auto& [message, xbutton] : buttons) {
    // Counting from the current size makes the wait end on a new report and not on one left from
    // an earlier button.
    const std::size_t before = g_raw_flags.size();
    inject([&] { wintest::send_mouse(message, xbutton); });
    ASSERT_TRUE(pump_until([&] { return g_raw_flags.size() > before; }))
        << "no raw report for button message " << message << " after " << before;
  }
  // Raw input numbers the X buttons after the three ordinary ones, so XBUTTON2 shows up as button
  // 5.
  EXPECT_THAT(g_raw_flags, ::testing::ElementsAre(RI_MOUSE_BUTTON_5_DOWN, RI_MOUSE_BUTTON_5_UP,
                                                  RI_MOUSE_MIDDLE_BUTTON_DOWN, RI_MOUSE_MIDDLE_BUTTON_UP));
  // Sent, not posted, so the procedure has run by the time the call returns. The 0 is the previous
  // procedure's result, handed back through the subclass.
  EXPECT_EQ(SendMessageW(reinterpret_cast<::HWND>(hwnd), WM_APP + 7, 0, 0), 0);
  EXPECT_EQ(g_forwarded, std::vector<std::uint32_t>{WM_APP + 7});

  RAWINPUT stale{};
  std::uint32_t size = sizeof stale;
  // A handle that names no report gives the error value. A plain 0 would not do, since that is
  // what a successful size query returns.
  EXPECT_EQ(get_raw_input_data(0x1234, RID_INPUT, &stale, &size, sizeof(RAWINPUTHEADER)), RAW_INPUT_ERROR);
}

TEST(WindowsOs, ForegroundWindowTitleAndChildren) {
  TestWindow window(u"Roblox été");
  TestWindow child(u"", window.hwnd());
  const HWND hwnd = window.hwnd();
  ASSERT_TRUE(wintest::bring_to_front(hwnd));
  EXPECT_EQ(get_foreground_window(), hwnd);
  char16_t buffer[512];
  // The length is in UTF-16 units without the terminator: six for the first word, one blank and
  // three for the second, each accented letter being a single unit.
  EXPECT_EQ(get_window_text(hwnd, buffer, 512), 10);
  EXPECT_EQ(std::u16string(buffer), u"Roblox été");
  // The size given includes the terminator, so room for 4 units leaves 3 for text and the title is
  // cut to fit.
  EXPECT_EQ(get_window_text(hwnd, buffer, 4), 3);
  EXPECT_EQ(std::u16string(buffer), u"Rob");
  EXPECT_TRUE(is_child(hwnd, child.hwnd()));
  EXPECT_FALSE(is_child(child.hwnd(), hwnd));
  EXPECT_FALSE(is_child(hwnd, hwnd));

  TestWindow other(u"Notepad");
  ASSERT_TRUE(wintest::bring_to_front(other.hwnd()));
  EXPECT_EQ(get_foreground_window(), other.hwnd());
}

TEST(WindowsOs, LayeredAlphaNeedsTheLayeredStyleAndReadsBack) {
  TestWindow window(u"layered");
  const HWND hwnd = window.hwnd();
  // The call fails on a window without WS_EX_LAYERED, so the style has to be set before any alpha.
  EXPECT_FALSE(set_layered_window_attributes(hwnd, 0, 128, LWA_ALPHA));
  const LONG_PTR style = get_window_long_ptr(hwnd, GWL_EXSTYLE);
  EXPECT_EQ(style & WS_EX_LAYERED, 0);
  // The new bit is added to the style just read, which keeps the window's other extended style
  // bits.
  set_window_long_ptr(hwnd, GWL_EXSTYLE, style | WS_EX_LAYERED);
  EXPECT_EQ(wintest::layered_state(hwnd).ex_style & WS_EX_LAYERED, WS_EX_LAYERED);
  // Both ends of the range are included: an alpha of 0 has to read back as a present value of 0,
  // not as no value at all.
  for (const std::uint8_t alpha : {128, 0, 255}) {
    ASSERT_TRUE(set_layered_window_attributes(hwnd, 0, alpha, LWA_ALPHA)) << get_last_error();
    const auto state = wintest::layered_state(hwnd);
    EXPECT_EQ(state.alpha, std::optional<std::uint8_t>(alpha));
    EXPECT_EQ(state.flags, LWA_ALPHA);
  }
  // A window that is gone.
  const HWND gone = [] {
    TestWindow temporary(u"gone");
    // The handle is copied out before the window object goes out of scope, so the caller holds the
    // handle of a window that no longer exists.
    return temporary.hwnd();
  }();
  // get_window_long_ptr may also return 0 on success, so only a last error cleared beforehand can
  // tell that the 0 below is a failure.
  set_last_error(0);
  EXPECT_EQ(get_window_long_ptr(gone, GWL_EXSTYLE), 0);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(set_layered_window_attributes(gone, 0, 10, LWA_ALPHA));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_WINDOW_HANDLE);
  char16_t buffer[8];
  EXPECT_EQ(get_window_text(gone, buffer, 8), 0);
}

// The system's own text, trimmed; its absence (Wine has no text for some
// codes) named with the error FormatMessageW gave.
TEST(WindowsOs, ErrorTextsAreTheSystems) {
  for (const std::int32_t code : {2, 5, 87, 109, 231, 258, 0x10000000 | 0x102}) {
    SCOPED_TRACE(code);
    wchar_t text[512];
    // Inserts are ignored because some system texts contain placeholders such as %1, and there are
    // no arguments here to fill them.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(code), 0, text, 512, nullptr);
    // Read at once, before another call can overwrite it. It has meaning only when n is 0.
    const DWORD error = GetLastError();
    if (n == 0) {
      EXPECT_EQ(OsError::from_code(code).message(),
                "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " + std::to_string(error) + ")");
      continue;
    }
    std::string expected = from_wide_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text), n));
    // The raw text must end in a line break; otherwise the comparison below could pass without any
    // trimming having been done.
    ASSERT_TRUE(expected.ends_with("\r\n") || expected.ends_with("\n")) << expected;
    while (expected.back() == '\n' || expected.back() == '\r') expected.pop_back();
    EXPECT_EQ(OsError::from_code(code).message(), expected);
    // text() is message() with the number added, so code 2 ends in "(os error 2)".
    EXPECT_EQ(OsError::from_code(code).text(), expected + " (os error " + std::to_string(code) + ")");
  }
}

TEST(WindowsOs, SystemRandomFillsEveryByte) {
  std::array<std::byte, 64> a{}, b{};
  ASSERT_TRUE(system_random(a));
  ASSERT_TRUE(system_random(b));
  // A call that reported success but wrote nothing would leave both arrays zero and equal. Two
  // random fills of 64 bytes have no realistic chance of matching.
  EXPECT_NE(a, b);
  EXPECT_TRUE(system_random(std::span<std::byte>{}));
}

// The program's file and the user's folders are the system's, never a home
// folder's Unix-style ones (HOME may be set under Wine too).
TEST(WindowsOs, ExecutableAndUserFoldersAreTheSystems) {
  const auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "os_windows_test.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));

  auto variable = [](const wchar_t* name) {
    std::wstring value(32768, L'\0');
    // The call returns the length without the terminator, or 0 for an unset variable. That leaves
    // an empty path, which the check for emptiness below reports. The buffer holds the longest
    // value Windows allows.
    value.resize(GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
    return std::filesystem::path(value);
  };
  const struct {
    UserFolder folder;
    const wchar_t* variable;
  } cases[] = {{UserFolder::LocalData, L"LOCALAPPDATA"}, {UserFolder::Data, L"APPDATA"}, {UserFolder::Config, L"APPDATA"}};
  for (const auto& c : cases) {
    const auto folder = user_folder(c.folder);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_FALSE(variable(c.variable).empty());
    // Compares which folder the paths lead to and not how they are spelled, so case or a trailing
    // separator makes no difference. Both folders must exist.
    EXPECT_TRUE(std::filesystem::equivalent(*folder, variable(c.variable))) << folder->string();
  }
}

// A program started with arguments gets each of them back whole, however it
// is quoted: blanks, quotes, backslashes before a quote and at the end, an
// empty argument. The recorder (built beside this test) writes down how it
// was started.
TEST(WindowsOs, AStartedProgramGetsItsArgumentsBackAsGiven) {
  const auto folder = executable_path()->parent_path();
  const auto record = std::filesystem::temp_directory_path() / ("spawn-" + std::to_string(GetCurrentProcessId()));
  // A record left by an earlier process with the same id would end the wait below before the new
  // program had written anything.
  std::filesystem::remove(record);
  // The started program learns where to write from this variable, which it inherits with the
  // environment, so it must be set before the start.
  ASSERT_TRUE(SetEnvironmentVariableW(L"TESSARYN_RECORD", record.c_str()));
  // The hard cases are C:\dir\, whose last backslash would escape a closing quote if left single,
  // and two backslashes before a quote, which must not be read as escaping it.
  const std::vector<std::string> args{"plain",     "two words", "",          "say \"hi\"", "C:\\dir\\",
                                      "a\\\\\"b", "tab\there",  "\xC3\xA9t\xC3\xA9", "--flag=x y"};
  const auto started = spawn_process((folder / "installer_recorder.exe").string(), args);
  ASSERT_TRUE(started) << started.error();
  // Up to 200 waits of 50 ms, so about 10 s for the program to start and write its record.
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(50ms);
  std::vector<std::string> lines;
  {
    std::ifstream in(record, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::error_code ec;
  std::filesystem::remove(record, ec);
  ASSERT_GE(lines.size(), 3u) << "the program did not start";
  // Three lines come before the arguments, the third being the command line. The size check above
  // keeps begin() + 3 within the vector. An empty argument comes back as an empty line.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), args) << "command line: " << lines[2];

  const auto missing = spawn_process((folder / "no-such-program.exe").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), OsError::from_code(ERROR_FILE_NOT_FOUND).text());
}

// ---------------------------------------------------------------------------
// The Discord pipe, against a named-pipe server of the test's own.

struct PipeServer {
  HANDLE pipe;
  // A single instance is allowed, which is what makes a second client find the pipe busy. The
  // handle is not overlapped, so accept, read and write block the calling thread.
  explicit PipeServer(unsigned index, DWORD out_buffer = 4096, DWORD in_buffer = 4096)
      : pipe(CreateNamedPipeW((L"\\\\.\\pipe\\discord-ipc-" + std::to_wstring(index)).c_str(), PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, out_buffer, in_buffer, 0,
                              nullptr)) {}
  ~PipeServer() { CloseHandle(pipe); }
  // A client that connects between the pipe's creation and this call makes ConnectNamedPipe fail
  // with ERROR_PIPE_CONNECTED, although the connection stands. The tests here open the client
  // first, so this is their usual path.
  bool accept() const { return ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED; }
  std::string read(std::size_t n) const {
    std::string bytes(n, '\0');
    DWORD got = 0;
    if (!ReadFile(pipe, bytes.data(), static_cast<DWORD>(n), &got, nullptr)) return {};
    // A byte pipe hands over what is there, which may be less than asked for: read(8) gives the
    // five bytes of "hello".
    bytes.resize(got);
    return bytes;
  }
  bool write(std::string_view bytes) const {
    DWORD put = 0;
    return WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) && put == bytes.size();
  }
};

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }
// A point in time and not a duration, so several calls given the same value share one limit.
PipeDeadline in(std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; }

TEST(WindowsOs, DiscordPipeExchangeWithANamedPipeServer) {
  // Expects that nothing on the system serves index 0; a running Discord client would make this
  // fail. The servers in these tests take other indexes, a different one for each test.
  auto missing = open_discord_pipe(0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND));

  PipeServer server(1);
  ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
  auto pipe = open_discord_pipe(1);
  ASSERT_TRUE(pipe) << pipe.error().text();
  ASSERT_TRUE(server.accept());
  // The server has not read yet, but its 4096-byte buffer takes the five bytes, so the write can
  // finish on this one thread.
  EXPECT_EQ(write_pipe(*pipe, bytes_of("hello"), in(5s)), 5u);
  EXPECT_EQ(server.read(8), "hello");
  ASSERT_TRUE(server.write("ok"));
  std::byte reply[8];
  EXPECT_EQ(read_pipe(*pipe, reply, in(5s)), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply), 2), "ok");
  // The pipe is in use: a second client finds every instance busy.
  auto busy = open_discord_pipe(1);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), "ResourceBusy");
  DisconnectNamedPipe(server.pipe);
  // A hang-up reads as 0 bytes, the end of the stream, and not as an error, while a write to the
  // same pipe does fail.
  EXPECT_EQ(read_pipe(*pipe, reply, in(5s)), 0u) << "the other side hung up";
  EXPECT_FALSE(write_pipe(*pipe, bytes_of("late"), in(5s)));

  // A closed handle names no pipe, also when closed twice.
  close_pipe(*pipe);
  close_pipe(*pipe);
  auto read = read_pipe(*pipe, reply, in(5s));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, static_cast<std::int32_t>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(server.write("x"), false) << "the server's own handle is untouched by the stale closes";
}

TEST(WindowsOs, ASilentServerTimesTheReadOut) {
  PipeServer server(3);
  auto pipe = open_discord_pipe(3);
  ASSERT_TRUE(pipe) << pipe.error().text();
  ASSERT_TRUE(server.accept());  // and never answers
  std::byte reply[8];
  // Taken before the deadline is worked out, so a read that waits until its deadline always
  // measures at least 2 s here. The upper bound is loose to allow for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  auto got = read_pipe(*pipe, reply, in(2s));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got) << "read " << *got;
  EXPECT_EQ(got.error().code, static_cast<std::int32_t>(WAIT_TIMEOUT));
  EXPECT_EQ(got.error().kind(), "TimedOut");
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 10s);
  // A deadline already past waits for nothing.
  auto late = read_pipe(*pipe, reply, in(0ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, static_cast<std::int32_t>(WAIT_TIMEOUT));
  // The pipe still works afterwards.
  ASSERT_TRUE(server.write("late"));
  // A read left pending by the two timeouts would have swallowed these bytes; all 4 arrive here.
  EXPECT_EQ(read_pipe(*pipe, reply, in(5s)), 4u);
  close_pipe(*pipe);
}

TEST(WindowsOs, AServerThatNeverReadsTimesTheWriteOut) {
  // Buffers of 16 bytes against a megabyte of data, so the writes must stall when nobody reads.
  PipeServer server(4, 16, 16);
  auto pipe = open_discord_pipe(4);
  ASSERT_TRUE(pipe) << pipe.error().text();
  ASSERT_TRUE(server.accept());
  const std::string big(1 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  // One deadline for the whole loop. A fresh one for each call would let partial writes stretch
  // the total time.
  const PipeDeadline deadline = in(2s);
  std::size_t taken = 0;
  std::expected<std::size_t, OsError> put;
  // The write comes first in the condition, so put keeps the error that ended the loop. Each pass
  // offers only what has not been taken yet. Had everything gone in, put would still hold a value
  // and the check below would fail.
  while ((put = write_pipe(*pipe, bytes_of(std::string_view(big).substr(taken)), deadline)) && taken < big.size()) {
    taken += *put;
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(put) << "the whole megabyte went into a pipe nobody reads";
  EXPECT_EQ(put.error().code, static_cast<std::int32_t>(WAIT_TIMEOUT));
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 10s);
  close_pipe(*pipe);
}

}  // namespace
}  // namespace tessaryn::os
