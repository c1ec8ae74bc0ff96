// The OS facade on the headless desktop: hook chains, failures and their
// texts, window values and layered alpha, foreground and titles, raw input to
// a subclassed window, delivery on the main thread, the Discord pipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/headless/desktop.h"
#include "platform/headless/os_desktop.h"
#include "platform/os.h"

namespace tessaryn::os {
namespace {

using headless::OsFn;
using headless::os_desktop;
using ::testing::ElementsAre;

// All tests work on the one desktop that os_desktop() returns, so hooks, windows and planned
// failures are cleared both before and after each test. The trace is cleared only before a test,
// as only hooks write to it.
class OsHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    os_desktop().reset();
    trace().clear();
  }
  void TearDown() override { os_desktop().reset(); }

  // What the hook procedures below saw, in order.
  static std::vector<std::string>& trace() {
    // Hook procedures are plain function pointers and cannot carry a fixture object, so what they
    // record has to be static.
    static std::vector<std::string> t;
    return t;
  }
  static LRESULT passing_hook_a(int code, WPARAM w, LPARAM l) {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(l);
    // The entry holds the key, the message and the key-up flag, so F5 going down reads
    // "a:116:256:0". The flag is 128 when set, not 1.
    trace().push_back("a:" + std::to_string(k->vkCode) + ":" + std::to_string(w) + ":" +
                      std::to_string(k->flags & LLKHF_UP));
    // The handle passed is 0, and the chain still goes on to the next hook, as the first test
    // shows with two hooks installed.
    return call_next_hook_ex(0, code, w, l);
  }
  static LRESULT passing_hook_b(int code, WPARAM w, LPARAM l) {
    trace().push_back("b:" + std::to_string(reinterpret_cast<const KBDLLHOOKSTRUCT*>(l)->vkCode));
    return call_next_hook_ex(0, code, w, l);
  }
  static LRESULT swallowing_hook(int, WPARAM, LPARAM) {
    trace().push_back("swallow");
    return 1;
  }
  static LRESULT mouse_hook(int code, WPARAM w, LPARAM l) {
    const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(l);
    // The high half of mouseData carries the number of the extra button for the X button messages.
    trace().push_back("m:" + std::to_string(w) + ":" + std::to_string(hiword(m->mouseData)));
    return call_next_hook_ex(0, code, w, l);
  }
  static HHOOK install(int id, HOOKPROC proc) { return set_windows_hook_ex(id, proc, get_module_handle(nullptr), 0); }
};

// --- hooks -----------------------------------------------------------------

TEST_F(OsHeadless, HookChainRunsNewestFirstAndPassesOn) {
  const HHOOK a = install(WH_KEYBOARD_LL, &passing_hook_a);
  const HHOOK b = install(WH_KEYBOARD_LL, &passing_hook_b);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  // The newest hook is listed first, which is also the order in which the hooks run.
  EXPECT_THAT(os_desktop().hooks(WH_KEYBOARD_LL), ElementsAre(b, a));
  EXPECT_TRUE(os_desktop().hooks(WH_MOUSE_LL).empty());

  auto down = os_desktop().send_key(VK_F5, false);
  auto up = os_desktop().send_key(VK_F5, true, WM_SYSKEYUP);
  ASSERT_TRUE(down && up);
  EXPECT_TRUE(down->passed_on);
  EXPECT_TRUE(up->passed_on);
  // F5 is key 116. The first event carries 256, the key-down message that send_key picks by
  // itself. The second carries 261, the WM_SYSKEYUP given by the test, with the flag 128 for a key
  // going up.
  EXPECT_THAT(trace(), ElementsAre("b:116", "a:116:256:0", "b:116", "a:116:261:128"));

  // A hook that returns without calling the next one swallows the event.
  trace().clear();
  install(WH_KEYBOARD_LL, &swallowing_hook);
  auto swallowed = os_desktop().send_key(VK_F6, false);
  ASSERT_TRUE(swallowed);
  EXPECT_FALSE(swallowed->passed_on);
  // The value that the swallowing hook returned comes back to the sender.
  EXPECT_EQ(swallowed->result, 1);
  EXPECT_THAT(trace(), ElementsAre("swallow"));

  // Unhooked hooks leave the chain; a second unhook fails.
  trace().clear();
  // The swallowing hook's handle was not kept, but as the newest hook it is at the front of the
  // list.
  EXPECT_TRUE(unhook_windows_hook_ex(os_desktop().hooks(WH_KEYBOARD_LL).front()));
  EXPECT_TRUE(unhook_windows_hook_ex(b));
  EXPECT_FALSE(unhook_windows_hook_ex(b));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HOOK_HANDLE);
  os_desktop().send_key(VK_F7, false);
  // Only the oldest hook is left, so F7, key 118, reaches it and nothing else.
  EXPECT_THAT(trace(), ElementsAre("a:118:256:0"));
}

TEST_F(OsHeadless, MouseEventsReachOnlyMouseHooks) {
  install(WH_KEYBOARD_LL, &passing_hook_a);
  install(WH_MOUSE_LL, &mouse_hook);
  auto r = os_desktop().send_mouse(WM_XBUTTONDOWN, XBUTTON2);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->passed_on);
  // The keyboard hook is installed too and would have added an entry starting with "a:". 523 is
  // WM_XBUTTONDOWN and 2 is the second extra button.
  EXPECT_THAT(trace(), ElementsAre("m:523:2"));
  // With no hook at all an event goes straight on.
  os_desktop().reset();
  auto bare = os_desktop().send_key(VK_SPACE, false);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->passed_on);
  // call_next_hook_ex outside a chain is the end of one.
  EXPECT_EQ(call_next_hook_ex(0, HC_ACTION, 0, 0), 0);
}

TEST_F(OsHeadless, HookInstallationErrors) {
  struct Case {
    int id;
    HOOKPROC proc;
    HINSTANCE module;
    std::uint32_t thread;
    std::uint32_t error;
  };
  const HINSTANCE exe = get_module_handle(nullptr);
  ASSERT_NE(exe, 0u);
  // Each case spoils one argument and keeps the others valid, so the error can only come from that
  // one: the hook type, the procedure, the module, or a thread given for a hook that must be
  // global.
  const Case cases[] = {
      {2, &passing_hook_a, exe, 0, ERROR_INVALID_HOOK_FILTER},
      {WH_KEYBOARD_LL, nullptr, exe, 0, ERROR_INVALID_FILTER_PROC},
      {WH_KEYBOARD_LL, &passing_hook_a, 0, 0, ERROR_HOOK_NEEDS_HMOD},
      {WH_MOUSE_LL, &mouse_hook, exe, 42, ERROR_GLOBAL_ONLY_HOOK},
  };
  for (const Case& c : cases) {
    // Clears the last error so that a code left by the case before cannot pass for this one.
    set_last_error(0);
    EXPECT_EQ(set_windows_hook_ex(c.id, c.proc, c.module, c.thread), 0u) << c.error;
    EXPECT_EQ(get_last_error(), c.error);
  }
  // A refused installation must leave nothing behind in either chain.
  EXPECT_TRUE(os_desktop().hooks(WH_KEYBOARD_LL).empty());
  EXPECT_TRUE(os_desktop().hooks(WH_MOUSE_LL).empty());
}

TEST_F(OsHeadless, InjectedFailureHitsOnlyTheSelectedCallOnce) {
  // The third argument limits the failure to installations of this hook type. The keyboard hook
  // installed next succeeds and does not use the failure up.
  os_desktop().fail_next(OsFn::SetWindowsHookEx, ERROR_ACCESS_DENIED, WH_MOUSE_LL);
  EXPECT_NE(install(WH_KEYBOARD_LL, &passing_hook_a), 0u);
  set_last_error(0);
  EXPECT_EQ(install(WH_MOUSE_LL, &mouse_hook), 0u);
  // The code is read straight after the failing call, before a later call can replace it.
  const auto code = static_cast<std::int32_t>(get_last_error());
  EXPECT_EQ(code, 5);
  // The planned failure has been spent, so the same call works now.
  EXPECT_NE(install(WH_MOUSE_LL, &mouse_hook), 0u);
  // The failed call is recorded like the two that worked.
  EXPECT_THAT(os_desktop().call_names(),
              ElementsAre("SetWindowsHookExW", "SetWindowsHookExW", "SetWindowsHookExW"));
  EXPECT_EQ("SetWindowsHookExW(WH_MOUSE_LL) failed: " + os_error_debug_text(code),
            R"x(SetWindowsHookExW(WH_MOUSE_LL) failed: Os { code: 5, kind: PermissionDenied, message: "Access is denied." })x");
}

// --- error texts -------------------------------------------------------------

TEST_F(OsHeadless, ErrorDebugAndDisplayTexts) {
  // The blanks and line breaks at the end are dropped from the text, and the debug form puts a
  // backslash before quotes and backslashes.
  os_desktop().set_system_message(1234, u"Say \"hi\"\\ now.\r\n \t\r\n");
  // A high surrogate with no low half after it is not valid UTF-16, so this message cannot be
  // converted and a substitute text is expected.
  os_desktop().set_system_message(77, u"bad \xD800 text\r\n");
  // Stored under 0xC0000022 but asked for below as 0xD0000022. Bit 28, 0x10000000, only marks the
  // code as an NT status and is taken off before the lookup.
  os_desktop().set_ntdll_message(0xC0000022u, u"{Access Denied}\r\nA process has requested access.\r\n");
  struct Case {
    std::int32_t code;
    const char* debug;
  };
  // The raw strings use the delimiter x because some texts hold a closing bracket followed by a
  // quote, as in "error 317)", which would end a plain raw string too early.
  const Case cases[] = {
      {5, R"x(Os { code: 5, kind: PermissionDenied, message: "Access is denied." })x"},
      {2, R"x(Os { code: 2, kind: NotFound, message: "The system cannot find the file specified." })x"},
      {1428, R"x(Os { code: 1428, kind: Uncategorized, message: "Cannot set nonlocal hook without a module handle." })x"},
      {1234, R"x(Os { code: 1234, kind: Uncategorized, message: "Say \"hi\"\\ now." })x"},
      {987654, R"x(Os { code: 987654, kind: Uncategorized, message: "OS Error 987654 (FormatMessageW() returned error 317)" })x"},
      {77, R"x(Os { code: 77, kind: Uncategorized, message: "OS Error 77 (FormatMessageW() returned invalid UTF-16)" })x"},
      // Bit 28 set: the NT status text from NTDLL.DLL, inner line break escaped.
      {static_cast<std::int32_t>(0xD0000022u),
       R"x(Os { code: -805306334, kind: Uncategorized, message: "{Access Denied}\r\nA process has requested access." })x"},
  };
  for (const Case& c : cases) EXPECT_EQ(os_error_debug_text(c.code), c.debug) << c.code;

  // The display form gives the plain message and the code, without the kind and without escapes.
  EXPECT_EQ(OsError::from_code(5).text(), "Access is denied. (os error 5)");

  // Without NTDLL.DLL the code is looked up as it is.
  os_desktop().set_ntdll_loaded(false);
  // The code now keeps bit 28, no message is found under it, and FormatMessageW answers 317. The
  // number in the text is 0xD0000022 read as a signed 32-bit value.
  EXPECT_EQ(OsError::from_code(static_cast<std::int32_t>(0xD0000022u)).message(),
            "OS Error -805306334 (FormatMessageW() returned error 317)");
  // A failing FormatMessageW reports its own error code.
  os_desktop().fail_next(OsFn::FormatMessage, ERROR_NOT_ENOUGH_MEMORY);
  // 8 is ERROR_NOT_ENOUGH_MEMORY, the failure planned above. Code 5 does have a text, so without
  // that failure the message would be "Access is denied."
  EXPECT_EQ(OsError::from_code(5).message(), "OS Error 5 (FormatMessageW() returned error 8)");
}

TEST_F(OsHeadless, FormatMessageNeedsRoomForTheNull) {
  char16_t small[18];  // "Access is denied.\r\n" is 19 units
  set_last_error(0);
  EXPECT_EQ(format_message(FORMAT_MESSAGE_FROM_SYSTEM, 0, 5, 0, small, 18), 0u);
  EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
  char16_t fits[20];
  // The text has 19 units and needs a 20th for the null, which the result does not count.
  EXPECT_EQ(format_message(FORMAT_MESSAGE_FROM_SYSTEM, 0, 5, 0, fits, 20), 19u);
  EXPECT_EQ(std::u16string(fits), u"Access is denied.\r\n");
}

// --- window values and layered alpha ---------------------------------------

TEST_F(OsHeadless, LayeredAlphaNeedsTheLayeredStyle) {
  const HWND hwnd = 0x2001;
  os_desktop().add_window(hwnd);
  // These two bits, 0x108 together, do not include the layered style, so setting the alpha has to
  // fail.
  set_window_long_ptr(hwnd, GWL_EXSTYLE, 0x100 | 0x8);
  EXPECT_FALSE(set_layered_window_attributes(hwnd, 0, 102, LWA_ALPHA));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  // A failed call leaves the alpha unset, which is not the same as an alpha of 0.
  EXPECT_FALSE(os_desktop().window_state(hwnd).alpha);

  const LONG_PTR style = get_window_long_ptr(hwnd, GWL_EXSTYLE);
  // Joining the new bit to the style just read keeps the bits already set. The call returns the
  // value from before the change, 0x108.
  EXPECT_EQ(set_window_long_ptr(hwnd, GWL_EXSTYLE, style | WS_EX_LAYERED), 0x108);
  EXPECT_TRUE(set_layered_window_attributes(hwnd, 0, 102, LWA_ALPHA));
  EXPECT_TRUE(set_layered_window_attributes(hwnd, 0, 255, LWA_ALPHA));
  const auto st = os_desktop().window_state(hwnd);
  EXPECT_EQ(st.ex_style, 0x108 | WS_EX_LAYERED);
  // The second call replaced 102, so the last alpha set is the one that counts.
  EXPECT_EQ(st.alpha, 255);
  EXPECT_EQ(st.layered_flags, LWA_ALPHA);

  // Gone windows, the null handle and unknown indexes fail.
  os_desktop().destroy_window(hwnd);
  // 0 is also a valid style, so only the last error tells a failed read from a window with no
  // style bits.
  EXPECT_EQ(get_window_long_ptr(hwnd, GWL_EXSTYLE), 0);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(set_layered_window_attributes(0, 0, 1, LWA_ALPHA));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_WINDOW_HANDLE);
  // The window 0x2002 was never added, yet the error reported is the one for the index.
  EXPECT_EQ(set_window_long_ptr(0x2002, -16, 1), 0);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_INDEX);
}

TEST_F(OsHeadless, WindowValuesFromManyThreads) {
  // Workers set styles and alpha on their own windows while others read.
  std::vector<std::thread> workers;
  // Eight threads, each with a window of its own from 0x3000 to 0x3007. The windows are never
  // added first, and the desktop takes values for them all the same.
  for (HWND h = 0x3000; h < 0x3008; ++h) {
    workers.emplace_back([h] {
      for (int i = 0; i < 200; ++i) {
        const LONG_PTR s = get_window_long_ptr(h, GWL_EXSTYLE);
        // The layered style must be in place before the alpha, or the next call is refused. It is
        // set in the first round and found again in the later ones.
        if ((s & WS_EX_LAYERED) == 0) set_window_long_ptr(h, GWL_EXSTYLE, s | WS_EX_LAYERED);
        set_layered_window_attributes(h, 0, static_cast<std::uint8_t>(i), LWA_ALPHA);
        (void)get_foreground_window();
      }
    });
  }
  for (auto& t : workers) t.join();
  // The last round sets 199, so any other value would mean that an update was lost or landed on
  // another window. The threads have all been joined before the values are read.
  for (HWND h = 0x3000; h < 0x3008; ++h) EXPECT_EQ(os_desktop().window_state(h).alpha, 199);
}

// --- foreground, titles, children -------------------------------------------

TEST_F(OsHeadless, WindowTextIsCappedAndMayCutAPair) {
  // Room for 511 units and the null that ends them, which is where the expected lengths of 511
  // come from.
  char16_t buffer[512];
  EXPECT_EQ(get_foreground_window(), 0u);

  const HWND game = 0x4001;
  os_desktop().add_window(game, u"Roblox");
  os_desktop().set_foreground_window(game);
  EXPECT_EQ(get_foreground_window(), game);
  EXPECT_EQ(get_window_text(game, buffer, 512), 6);
  EXPECT_EQ(std::u16string(buffer), u"Roblox");

  struct Case {
    std::u16string title;
    int expected;
    std::u16string tail;  // the last units copied
  };
  // In the fourth case the 510 letters leave room for one more unit. That is the high half of the
  // pair, 0xD83D, and its low half is cut off along with "roblox".
  const Case cases[] = {
      {u"", 0, u""},
      {std::u16string(511, u'x'), 511, u"x"},
      {std::u16string(600, u'y'), 511, u"y"},
      // A pair across the cut: its high half stays, alone.
      {std::u16string(510, u'z') + u"\U0001F600" + u"roblox", 511, u"z\xD83D"},
      // An unpaired surrogate in the title is copied as it is.
      {u"a\xDC00" u"b", 3, u"\xDC00" u"b"},
  };
  for (const Case& c : cases) {
    os_desktop().set_window_title(game, c.title);
    // Filling the buffer first means that the null checked below was written by this call and not
    // left over from a longer or earlier title.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    const int n = get_window_text(game, buffer, 512);
    ASSERT_EQ(n, c.expected);
    EXPECT_EQ(buffer[n], u'\0');
    // Counting back from the end of the copied text checks the units next to the cut. With an
    // empty title both sides are empty.
    EXPECT_EQ(std::u16string(buffer + n - c.tail.size(), c.tail.size()), c.tail);
  }
  // A lone high half decodes to U+FFFD.
  EXPECT_EQ(from_wide_lossy(u"z\xD83D"), "z\xEF\xBF\xBD");

  // With no room at all, not even the null can be written, and the length is 0.
  EXPECT_EQ(get_window_text(game, buffer, 0), 0);
  os_desktop().destroy_window(game);
  // Destroying the window in the foreground leaves no foreground window, so its dead handle is not
  // returned.
  EXPECT_EQ(get_foreground_window(), 0u);
  EXPECT_EQ(get_window_text(game, buffer, 512), 0);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(get_window_text(0, buffer, 512), 0);
}

TEST_F(OsHeadless, IsChildFollowsTheParentChain) {
  // The view lies in main and inner lies in the view, so main is reached from inner in two steps.
  // The overlay has no parent.
  const HWND main = 0x5001, view = 0x5002, inner = 0x5003, overlay = 0x5004;
  os_desktop().add_window(main);
  os_desktop().add_window(view, u"", main);
  os_desktop().add_window(inner, u"", view);
  os_desktop().add_window(overlay);
  EXPECT_TRUE(is_child(main, view));
  EXPECT_TRUE(is_child(main, inner));
  // A window is not its own child, and being a child does not work in the other direction either.
  EXPECT_FALSE(is_child(main, main));
  EXPECT_FALSE(is_child(main, overlay));
  EXPECT_FALSE(is_child(view, main));
  EXPECT_FALSE(is_child(main, 0));
  // A cycle ends the walk.
  os_desktop().set_parent(main, inner);
  // The parents now run from main to inner, to view and back to main. The overlay is not in that
  // ring, so the walk would never end if it only stopped at the window it looks for or at a window
  // without a parent.
  EXPECT_FALSE(is_child(overlay, main));
}

// --- subclassing and raw input ---------------------------------------------

namespace subclass {
// The procedure that was in place before the subclassing. It is global because a window procedure
// is a plain function with nowhere else to keep it, and it must be set before the first message or
// nothing is forwarded.
WNDPROC previous = nullptr;
std::vector<std::string> seen;

// Reads a WM_INPUT report the way the shell does, then hands the message on.
LRESULT proc(HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INPUT) {
    const auto input = static_cast<HRAWINPUT>(lparam);
    RAWINPUTHEADER header{};
    // Tells the call how large the buffer is. The same argument gives back the size needed when no
    // buffer is passed, as below.
    std::uint32_t size = sizeof header;
    if (get_raw_input_data(input, RID_HEADER, &header, &size, sizeof header) == RAW_INPUT_ERROR) {
      seen.push_back("header failed");
    } else if (header.dwType == RIM_TYPEMOUSE) {
      std::uint32_t need = 0;
      // A null buffer copies nothing and only stores the size of the report in need, which then
      // sizes the buffer for the second call.
      get_raw_input_data(input, RID_INPUT, nullptr, &need, sizeof(RAWINPUTHEADER));
      std::vector<std::byte> buf(need);
      // A successful read returns the number of bytes copied, so any other value, the error value
      // included, drops the report.
      if (get_raw_input_data(input, RID_INPUT, buf.data(), &need, sizeof(RAWINPUTHEADER)) == need) {
        RAWINPUT raw;
        // The report is copied into a real RAWINPUT and not read through a cast pointer. The
        // smaller of the two sizes keeps the copy within both the buffer and the structure.
        std::memcpy(&raw, buf.data(), std::min<std::size_t>(need, sizeof raw));
        seen.push_back("mouse " + std::to_string(raw.data.mouse.usButtonFlags) + " wparam " + std::to_string(wparam));
      }
    } else {
      seen.push_back("type " + std::to_string(header.dwType));
    }
  }
  // Raw input messages are passed on as well, after they have been read, so the window's own
  // procedure misses nothing.
  return previous ? call_window_proc(previous, hwnd, message, wparam, lparam) : 0;
}
}  // namespace subclass

TEST_F(OsHeadless, RawInputReachesTheSubclassedProcAndIsForwarded) {
  subclass::seen.clear();
  const HWND main = 0x6001, other = 0x6002;
  os_desktop().add_window(main);
  os_desktop().add_window(other);
  // Keeps main in the background, so that the first report can reach it only through the sink
  // flag.
  os_desktop().set_foreground_window(other);

  const LONG_PTR old = set_window_long_ptr(main, GWLP_WNDPROC, wndproc_to_long_ptr(&subclass::proc));
  ASSERT_NE(old, 0);
  // Saved before any message is sent, because from here on each message for main goes through the
  // new procedure first.
  subclass::previous = long_ptr_to_wndproc(old);
  EXPECT_EQ(os_desktop().window_state(main).proc, &subclass::proc);

  // Nothing registered yet: no window takes raw mouse input.
  EXPECT_EQ(os_desktop().send_raw_mouse(RI_MOUSE_BUTTON_4_DOWN), 0u);

  RAWINPUTDEVICE device{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_MOUSE, RIDEV_INPUTSINK, main};
  ASSERT_TRUE(register_raw_input_devices(&device, 1, sizeof device));
  // The result counts the windows that were reached: none before the registration and one now.
  EXPECT_EQ(os_desktop().send_raw_mouse(RI_MOUSE_BUTTON_4_DOWN), 1u);
  os_desktop().set_foreground_window(main);
  EXPECT_EQ(os_desktop().send_raw_mouse(RI_MOUSE_MIDDLE_BUTTON_UP), 1u);
  os_desktop().send_raw_input(main, RIM_TYPEKEYBOARD, 0);
  // Not a raw input message, so the procedure records nothing and only forwards it with its two
  // values.
  os_desktop().send_message(main, 0x0010, 7, 9);
  // 64 and 32 are the flags for button 4 going down and the middle button going up. The wparam is
  // 1 while main is in the background and 0 once it is in the foreground. Type 1 is the keyboard.
  EXPECT_THAT(subclass::seen, ElementsAre("mouse 64 wparam 1", "mouse 32 wparam 0", "type 1"));

  // Every message went on to the window's own procedure.
  const auto delivered = os_desktop().delivered_messages(main);
  // Two mouse reports, one keyboard report and the plain message, in the order they were sent.
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_EQ(delivered[0].message, WM_INPUT);
  EXPECT_EQ(delivered[3], (headless::WindowMessage{0x0010, 7, 9}));

  // A report's handle is dead once its message has been handled.
  RAWINPUTHEADER header{};
  std::uint32_t size = sizeof header;
  // The lparam of a delivered message is the report's handle. It worked inside the procedure, so
  // whoever needs the data has to read it there and not store the handle for later.
  EXPECT_EQ(get_raw_input_data(static_cast<HRAWINPUT>(delivered[0].lparam), RID_HEADER, &header, &size, sizeof header),
            RAW_INPUT_ERROR);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
}

TEST_F(OsHeadless, RawInputRegistrationRules) {
  const HWND main = 0x6101;
  os_desktop().add_window(main);
  RAWINPUTDEVICE device{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_MOUSE, RIDEV_INPUTSINK, 0};
  EXPECT_FALSE(register_raw_input_devices(&device, 1, sizeof device));  // a sink needs a target
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  device.hwndTarget = main;
  // The size passed must be that of the structure, and 12 is not. The target is valid by now, so
  // only the size can be at fault.
  EXPECT_FALSE(register_raw_input_devices(&device, 1, 12));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);

  os_desktop().fail_next(OsFn::RegisterRawInputDevices, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(register_raw_input_devices(&device, 1, sizeof device));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  // None of the three refused calls has left a registration behind.
  EXPECT_TRUE(os_desktop().raw_input_registrations().empty());
  EXPECT_TRUE(register_raw_input_devices(&device, 1, sizeof device));

  // Without the sink flag a background window gets nothing.
  device.dwFlags = 0;
  EXPECT_TRUE(register_raw_input_devices(&device, 1, sizeof device));
  // Registering the same device again replaces the earlier entry, so there is still one, now
  // without the sink flag.
  ASSERT_EQ(os_desktop().raw_input_registrations().size(), 1u);
  EXPECT_EQ(os_desktop().send_raw_mouse(RI_MOUSE_MIDDLE_BUTTON_DOWN), 0u);
  // The failure applies only to replacing the window procedure, so setting a style would not use
  // it up.
  os_desktop().fail_next(OsFn::SetWindowLongPtr, ERROR_ACCESS_DENIED, GWLP_WNDPROC);
  EXPECT_EQ(set_window_long_ptr(main, GWLP_WNDPROC, wndproc_to_long_ptr(&subclass::proc)), 0);
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
}

// --- delivery on the main thread --------------------------------------------

// A stand-in main thread: runs handed tasks in order until stopped.
class MainLoop {
 public:
  MainLoop() : thread_([this] { run(); }) {}
  ~MainLoop() { stop(); }
  // Returns false once the loop has been stopped, which is how the desktop learns that a task will
  // not run.
  bool post(std::move_only_function<void()> task) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    tasks_.push_back(std::move(task));
    cv_.notify_one();
    return true;
  }
  // The lock is released before the join, since run() needs it to finish. A second call, as from
  // the destructor after a test has stopped the loop, finds nothing to join. A task must not call
  // this, as the thread would then join itself.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }
  // Valid only while the loop runs, since a joined thread has an empty id.
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
      // The queue is checked and not the flag, so tasks accepted before the stop still run and the
      // loop ends only when none are left.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The task runs without the lock, so it can post further tasks and other threads are not
      // held up by it.
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> tasks_;
  bool stopped_ = false;
  // Declared last so that the mutex, the queue and the flag exist before the thread starts to use
  // them.
  std::thread thread_;
};

namespace delivery {
// Guards the list, because the hook writes to it on the loop's thread and not on the one that
// sends the keys.
std::mutex mu;
std::vector<std::pair<std::uint32_t, std::thread::id>> seen;
LRESULT hook(int code, WPARAM w, LPARAM l) {
  {
    std::lock_guard lock(mu);
    seen.emplace_back(reinterpret_cast<const KBDLLHOOKSTRUCT*>(l)->vkCode, std::this_thread::get_id());
  }
  return call_next_hook_ex(0, code, w, l);
}
}  // namespace delivery

TEST_F(OsHeadless, InputIsDeliveredOnTheMainThreadInOrder) {
  delivery::seen.clear();
  MainLoop loop;
  // The runner holds a reference to the loop, so no input may be sent once the loop has been
  // destroyed at the end of this test.
  os_desktop().set_main_thread_runner([&loop](std::move_only_function<void()> t) { return loop.post(std::move(t)); });
  install(WH_KEYBOARD_LL, &delivery::hook);

  std::thread injector([] {
    for (std::uint32_t vk = 0x41; vk <= 0x5A; ++vk) {
      auto r = os_desktop().send_key(vk, false);
      // The result of the hook chain is already there when send_key returns, so each key is
      // handled before the next one is sent.
      EXPECT_TRUE(r && r->passed_on);
    }
  });
  // With the injector finished, all keys have been handled, so the list can be read below without
  // the lock.
  injector.join();
  // 0x41 to 0x5A are the keys A to Z, 26 in all.
  ASSERT_EQ(delivery::seen.size(), 26u);
  for (std::size_t i = 0; i < delivery::seen.size(); ++i) {
    EXPECT_EQ(delivery::seen[i].first, 0x41 + i);
    // The keys were sent from the injector's thread, so a hook called directly by the sender would
    // show a different id here.
    EXPECT_EQ(delivery::seen[i].second, loop.id());
  }

  // Once the loop has gone, input cannot be delivered.
  loop.stop();
  // An empty result means that the event was not delivered, which differs from an event that a
  // hook swallowed.
  EXPECT_FALSE(os_desktop().send_key(VK_SPACE, false).has_value());
  EXPECT_FALSE(os_desktop().send_message(0x7001, WM_INPUT, 0, 0).has_value());
}

// --- message box -------------------------------------------------------------

TEST_F(OsHeadless, MessageBoxIsRecordedByTheDesktop) {
  // The accented letter is two bytes in UTF-8 and one unit in UTF-16. It and the line break must
  // come back unchanged after both conversions.
  const std::u16string text = to_wide("Tessaryn failed to start: \xC3\xA9\nsecond line");
  EXPECT_EQ(message_box(0, text.c_str(), u"Tessaryn", MB_ICONERROR), IDOK);
  const auto boxes = headless::desktop().message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Tessaryn failed to start: \xC3\xA9\nsecond line");
  EXPECT_EQ(boxes[0].caption, "Tessaryn");
  EXPECT_EQ(boxes[0].flags, MB_ICONERROR);
}

// --- Discord pipe ------------------------------------------------------------

std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
// Each call gives a new limit of two seconds from now, so a broken exchange fails the test and
// does not hang it.
PipeDeadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(2); }

TEST_F(OsHeadless, DiscordPipeExchange) {
  auto nobody = open_discord_pipe(0);
  ASSERT_FALSE(nobody);
  // Nothing listens on pipe 0, and that is reported as a missing file, unlike the busy pipe below.
  EXPECT_EQ(nobody.error().kind(), "NotFound");

  auto client = os_desktop().listen_discord_pipe(3);
  client->send("reply");  // waits for the connection
  auto pipe = open_discord_pipe(3);
  ASSERT_TRUE(pipe);
  EXPECT_TRUE(client->connected());
  // The pipe takes one connection at a time, so a second attempt is refused while the first is
  // open.
  auto busy = open_discord_pipe(3);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, static_cast<std::int32_t>(ERROR_PIPE_BUSY));

  EXPECT_EQ(write_pipe(*pipe, bytes_of("hello"), soon()).value_or(0), 5u);
  EXPECT_EQ(client->received(), "hello");
  std::array<std::byte, 3> buf{};
  // The five bytes of "reply" do not fit into the buffer of three. The rest is kept for the next
  // read, which returns two.
  EXPECT_EQ(read_pipe(*pipe, buf, soon()).value_or(0), 3u);
  EXPECT_EQ(read_pipe(*pipe, buf, soon()).value_or(0), 2u);

  // A read waits for data from another thread.
  std::thread later([client] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client->send("x");
  });
  // The data arrives about 20 ms later, well within the limit, so the read has to wait and not
  // report an empty pipe.
  EXPECT_EQ(read_pipe(*pipe, buf, soon()).value_or(0), 1u);
  later.join();
  // Nothing by the deadline.
  auto silent = read_pipe(*pipe, buf, std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
  ASSERT_FALSE(silent);
  // Running out of time is an error with its own code, so it cannot be mistaken for the end of the
  // data, which is a read of 0 bytes.
  EXPECT_EQ(silent.error().code, static_cast<std::int32_t>(WAIT_TIMEOUT));

  // Hung up by the client: end of data, writes fail.
  client->hang_up();
  // The fallback of 99 makes an error fail the check, since only a successful read of 0 bytes
  // means that the other side has hung up.
  EXPECT_EQ(read_pipe(*pipe, buf, soon()).value_or(99), 0u);
  auto w = write_pipe(*pipe, bytes_of("more"), soon());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), "BrokenPipe");
  close_pipe(*pipe);
  auto closed = read_pipe(*pipe, buf, soon());
  ASSERT_FALSE(closed);
  // After the program has closed its own end the handle is no longer valid, which is a different
  // error from the other side hanging up.
  EXPECT_EQ(closed.error().code, static_cast<std::int32_t>(ERROR_INVALID_HANDLE));

  // A new connection after the program closed its end.
  auto again = open_discord_pipe(3);
  ASSERT_TRUE(again);
  // Counts this connection and the first one. The attempt that found the pipe busy is not
  // included.
  EXPECT_EQ(client->connections(), 2);
  os_desktop().fail_next(OsFn::WritePipe, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(write_pipe(*again, bytes_of("x"), soon()));
  close_pipe(*again);
  // Closing the program's end is what the client sees as the end of the connection. The failed
  // write before it did not prevent that.
  EXPECT_FALSE(client->connected());
}

}  // namespace
}  // namespace tessaryn::os
