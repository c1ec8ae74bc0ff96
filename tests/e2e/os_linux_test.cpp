// The OS facade on a real X server (Xvfb): input from xdotool reaches the
// low-level hooks and raw-input window procedures, the foreground window and
// its title come from the server, layered opacity lands on the window, the
// Discord pipe is a Unix socket.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <glib.h>

#include "e2e/harness.h"
#include "e2e/x11_input.h"
#include "platform/os.h"

// Last: X11's macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// The connection's id allocator, to hand a window an id used before.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace tessaryn::e2e {
namespace {

using namespace tessaryn::os;

// One hook call as it was recorded. The hooks append these and the tests compare them by position,
// so the order in g_seen is the order in which the hooks ran. `hook` is the template number of the
// keyboard hook, or 0 for the mouse hook.
struct Seen {
  std::uint32_t message;
  std::uint32_t code;  // the key's virtual-key code, or the X button
  int hook;
};
std::vector<Seen> g_seen;

// A hook is a bare function with no user data, so the template number gives each instantiation its
// own address and its own tag in g_seen. That lets two keyboard hooks be installed together and
// told apart.
template <int N>
LRESULT keyboard_hook(int code, WPARAM wparam, LPARAM lparam) {
  const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
  g_seen.push_back({static_cast<std::uint32_t>(wparam), k->vkCode, N});
  // The record is made before the event is passed on, so a newer hook's entry stands in front of
  // the older one's. The first test relies on this when it looks for hook 1 right after hook 2.
  return call_next_hook_ex(0, code, wparam, lparam);
}

LRESULT mouse_hook(int code, WPARAM wparam, LPARAM lparam) {
  const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
  // The high word names the X button, XBUTTON1 for X's button 8. The middle button is expected to
  // leave it 0, as in {WM_MBUTTONDOWN, 0} further down.
  g_seen.push_back({static_cast<std::uint32_t>(wparam), hiword(m->mouseData), 0});
  return call_next_hook_ex(0, code, wparam, lparam);
}

// The button flags of each raw mouse report that could be read. A press and its release are
// separate reports, so one click should add two entries.
std::vector<std::uint16_t> g_raw_flags;
LRESULT raw_input_proc(HWND, std::uint32_t message, WPARAM, LPARAM lparam) {
  if (message != WM_INPUT) return 0;
  RAWINPUT report{};
  // The size goes in as the room in `report`. A failed read adds nothing to g_raw_flags, so the
  // tests' counts stand for reports that were really decoded, not just for WM_INPUT messages.
  std::uint32_t size = sizeof report;
  if (get_raw_input_data(static_cast<HRAWINPUT>(lparam), RID_INPUT, &report, &size, sizeof(RAWINPUTHEADER)) !=
      RAW_INPUT_ERROR) {
    g_raw_flags.push_back(report.data.mouse.usButtonFlags);
  }
  return 0;
}

// Runs the main loop until `done` or the timeout.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  // Each poll first dispatches whatever is ready in GLib's default context, without blocking, and
  // only then asks `done`, so `done` sees what the callbacks did. With a `done` that is never true
  // the call becomes a pause that keeps pumping for the whole timeout; the tests use that to catch
  // events arriving late or twice.
  return wait_until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      timeout);
}

// A plain top-level window of the test's own, with a title.
struct TestWindow {
  Display* d = XOpenDisplay(nullptr);
  Window w = 0, child = 0;
  explicit TestWindow(const std::string& title) {
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0);
    // The child exists so that the focus can sit below the top level, which lets the tests check
    // that the facade climbs from the focused window to the one that has the title.
    child = XCreateSimpleWindow(d, w, 0, 0, 50, 50, 0, 0, 0);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XMapWindow(d, w);
    XMapWindow(d, child);
    // Xlib buffers requests. The facade asks over another connection, so the windows and the title
    // must have reached the server before the constructor returns, or the first query could miss
    // them.
    XSync(d, False);
  }
  // Closing the connection makes the server destroy the windows made over it, so no XDestroyWindow
  // is needed. The test of a vanished window ends its window in just this way.
  ~TestWindow() { XCloseDisplay(d); }
  void focus_child() {
    // The server refuses the focus to a window that is not viewable, which is why the constructor
    // maps both parent and child. RevertToParent hands the focus to the nearest viewable ancestor
    // if the child goes away.
    XSetInputFocus(d, child, RevertToParent, CurrentTime);
    XSync(d, False);
  }
};

TEST(LinuxOs, HooksSeeKeysAndButtonsNewestFirst) {
  HINSTANCE exe = get_module_handle(nullptr);
  HHOOK first = set_windows_hook_ex(WH_KEYBOARD_LL, keyboard_hook<1>, exe, 0);
  HHOOK second = set_windows_hook_ex(WH_KEYBOARD_LL, keyboard_hook<2>, exe, 0);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  ASSERT_NE(set_windows_hook_ex(WH_MOUSE_LL, mouse_hook, exe, 0), 0u);
  EXPECT_EQ(set_windows_hook_ex(WH_KEYBOARD_LL, keyboard_hook<1>, 0, 0), 0u);
  EXPECT_EQ(get_last_error(), ERROR_HOOK_NEEDS_HMOD);

  ASSERT_EQ(std::system("xdotool key F5 key grave key a keydown Shift_L keyup Shift_L "
                        "keydown Alt_L key F6 keyup Alt_L"), 0);
  // The last key sent is Alt's release, and hook 1 runs after hook 2. Waiting for hook 1's record
  // of it means the whole chain has run for each key, so the loop below finds a partner for the
  // last hook 2 entry too.
  ASSERT_TRUE(pump_until([] {
    return !g_seen.empty() && g_seen.back().message == WM_KEYUP && g_seen.back().code == VK_LMENU &&
           g_seen.back().hook == 1;
  })) << g_seen.size();
  pump_until([] { return false; }, 200ms);  // the repeated release, if any
  // xdotool releases a modifier once more after its key-up; X reports both,
  // so repeats are folded before comparing.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (std::size_t i = 0; i < g_seen.size(); ++i) {
    const Seen& k = g_seen[i];
    // Only hook 2's entries are collected. Each must be followed at once by hook 1's entry for the
    // same key, so a single walk checks the order of the hooks, the passing on and the sequence of
    // keys.
    if (k.hook == 2) {
      ASSERT_LT(i + 1, g_seen.size());
      EXPECT_EQ(g_seen[i + 1].hook, 1) << "the newest hook runs first and passes the key on";
      EXPECT_EQ(g_seen[i + 1].code, k.code);
      std::pair event{k.message, k.code};
      if (seen.empty() || seen.back() != event) seen.push_back(event);
    }
  }
  // While Alt is held, its own press and both edges of F6 come as system key messages. Alt's
  // release comes as a plain WM_KEYUP, which is also what the wait above looks for.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> keys = {
      {WM_KEYDOWN, VK_F5}, {WM_KEYUP, VK_F5}, {WM_KEYDOWN, VK_OEM_3}, {WM_KEYUP, VK_OEM_3},
      {WM_KEYDOWN, 'A'}, {WM_KEYUP, 'A'}, {WM_KEYDOWN, VK_LSHIFT}, {WM_KEYUP, VK_LSHIFT},
      {WM_SYSKEYDOWN, VK_LMENU}, {WM_SYSKEYDOWN, VK_F6}, {WM_SYSKEYUP, VK_F6}, {WM_KEYUP, VK_LMENU}};
  EXPECT_EQ(seen, keys);

  // Cleared before the clicks so that indexes 0 to 3 below are the four mouse edges: X's button 8
  // down and up, then button 3 down and up.
  g_seen.clear();
  ASSERT_TRUE(unhook_windows_hook_ex(second));
  EXPECT_FALSE(unhook_windows_hook_ex(second));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HOOK_HANDLE);
  ASSERT_EQ(std::system("xdotool click 8 click 3"), 0);
  ASSERT_TRUE(pump_until([] { return g_seen.size() >= 4; }));
  EXPECT_EQ(g_seen[0].message, WM_XBUTTONDOWN);
  EXPECT_EQ(g_seen[0].code, XBUTTON1);
  EXPECT_EQ(g_seen[1].message, WM_XBUTTONUP);
  EXPECT_EQ(g_seen[2].message, WM_RBUTTONDOWN);
  EXPECT_EQ(g_seen[3].message, WM_RBUTTONUP);
}

// What the first keyboard hook and the mouse hook saw, in order, once `count`
// events have come and a little longer (for any that would come twice).
std::vector<std::pair<std::uint32_t, std::uint32_t>> seen_after(std::size_t count) {
  // Leaves out hook 2 and keeps keyboard hook 1 and the mouse hook (0), so that each edge counts
  // once however many keyboard hooks are installed.
  auto of_interest = [] {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    for (const Seen& s : g_seen)
      if (s.hook != 2) got.emplace_back(s.message, s.code);
    return got;
  };
  // The result is not needed: on a timeout the shorter list is returned, and the caller's
  // comparison then shows which edges are missing. With six expected edges, a repeated one that
  // comes during the pause after this makes seven and fails the comparison as well.
  pump_until([&] { return of_interest().size() >= count; });
  pump_until([] { return false; }, 300ms);
  return of_interest();
}

// Installs a single keyboard hook, tagged 1, and the mouse hook, which are the two that seen_after
// keeps. It must run before a test sends input, since the hooks record only what comes after them.
void install_hooks() {
  HINSTANCE exe = get_module_handle(nullptr);
  ASSERT_NE(set_windows_hook_ex(WH_KEYBOARD_LL, keyboard_hook<1>, exe, 0), 0u);
  ASSERT_NE(set_windows_hook_ex(WH_MOUSE_LL, mouse_hook, exe, 0), 0u);
}

TEST(LinuxOs, EveryPressAndReleaseArrivesOnceWhileAnotherClientHoldsAGrab) {
  install_hooks();
  FakeInput input;
  OtherClient other("grabbing client", 10, 10, 200, 100);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> edges = {
      {WM_KEYDOWN, VK_F7}, {WM_KEYUP, VK_F7}, {WM_XBUTTONDOWN, XBUTTON1}, {WM_XBUTTONUP, XBUTTON1},
      {WM_MBUTTONDOWN, 0}, {WM_MBUTTONUP, 0}};
  // Sends three presses and releases, six edges in all, and returns what the hooks made of them.
  // Clearing first keeps one grab's edges out of the next comparison, so the same expected list
  // serves all three situations.
  auto press_and_release = [&] {
    g_seen.clear();
    input.tap("FK07");
    input.button(8, true);
    input.button(8, false);
    input.button(2, true);
    input.button(2, false);
    return seen_after(edges.size());
  };

  ASSERT_TRUE(other.grab_keyboard());
  EXPECT_EQ(press_and_release(), edges) << "under a keyboard grab";
  other.ungrab();
  ASSERT_TRUE(other.grab_pointer());
  EXPECT_EQ(press_and_release(), edges) << "under a pointer grab";
  other.ungrab();
  // The answer is dropped here; the one that counts is asked for after the clicks. The pointer
  // then moves to (150, 80), inside the other client's window, which starts at (10, 10) and is 200
  // by 100.
  other.had_release();
  // Each press on the other client's window holds the pointer until its release.
  input.move_to(150, 80);
  EXPECT_EQ(press_and_release(), edges) << "clicking on a window that takes clicks";
  EXPECT_TRUE(other.had_release()) << "the window had the clicks";
}

TEST(LinuxOs, AHeldKeyIsOnePressAndOneRelease) {
  install_hooks();
  FakeInput input;
  const unsigned int key = input.keycode("AC01");
  g_seen.clear();
  input.key(key, true);
  pump_until([] { return false; }, 1500ms);  // well past the server's auto-repeat delay
  input.key(key, false);
  // If the server's auto-repeat came through, further WM_KEYDOWN entries would stand between these
  // two and the comparison would fail.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> once = {{WM_KEYDOWN, 'A'}, {WM_KEYUP, 'A'}};
  EXPECT_EQ(seen_after(once.size()), once) << "raw key events carry no auto-repeat";
}

TEST(LinuxOs, KeysGetTheirCodesByPlaceOnTheLayoutInUse) {
  install_hooks();
  FakeInput input;
  // The key downs seen for taps on `places`.
  auto codes_of = [&](std::initializer_list<std::string_view> places) {
    // Each tap makes two edges, hence the doubled count below. Only the presses are kept, so the
    // result has one code for each place, in the order of the taps.
    g_seen.clear();
    for (std::string_view place : places) input.tap(place);
    std::vector<std::uint32_t> downs;
    for (auto [message, code] : seen_after(places.size() * 2))
      if (message == WM_KEYDOWN) downs.push_back(code);
    return downs;
  };
  using Codes = std::vector<std::uint32_t>;
  ASSERT_TRUE(set_keyboard_layout("fr"));
  // The names are places on the keyboard, not labels. AC01 is where a US keyboard has A; a French
  // one shows Q there, so 'Q' is expected, and AD01 gives 'A' the same way. The digits are the
  // exception: AE01 gives '1' although its unshifted key types "&".
  EXPECT_EQ(codes_of({"AE01", "AE02", "AE10", "AC01", "AD01", "AC10"}), (Codes{'1', '2', '0', 'Q', 'A', 'M'}))
      << "French: the digit row by place, letters by what the key shows";
  ASSERT_TRUE(set_keyboard_layout("ru"));
  // Russian keys show no Latin letter to go by, so the place decides: AD01 is 'Q' and AC01 is 'A',
  // the reverse of the French result.
  EXPECT_EQ(codes_of({"AE01", "AD01", "AC01", "AD11"}), (Codes{'1', 'Q', 'A', VK_OEM_4}))
      << "Russian: the US keys in their places";
  ASSERT_TRUE(set_keyboard_layout("us"));
  EXPECT_EQ(codes_of({"KP1", "KP8", "KP5", "KPDL", "KPAD"}), (Codes{VK_END, VK_UP, VK_CLEAR, VK_DELETE, VK_ADD}))
      << "the keypad with Num Lock off";
  // Tapping Num Lock switches a state the server keeps between taps. The same KP1 therefore gives
  // VK_NUMPAD0 + 1 after the first tap and VK_END after the second, which also puts the state back
  // as it was.
  EXPECT_EQ(codes_of({"NMLK", "KP1", "KP8", "KPDL", "NMLK", "KP1"}),
            (Codes{VK_NUMLOCK, VK_NUMPAD0 + 1, VK_NUMPAD0 + 8, VK_DECIMAL, VK_NUMLOCK, VK_END}))
      << "Num Lock on, then off again";
}

TEST(LinuxOs, KeysFollowTheGroupInUseAndAReleaseMatchesItsPress) {
  install_hooks();
  FakeInput input;
  ASSERT_TRUE(set_keyboard_layout("-layout fr,ru"));
  const unsigned int key = input.keycode("AC01");
  g_seen.clear();
  input.key(key, true);  // 'Q' on the French group
  ASSERT_TRUE(input.lock_group(1));
  input.key(key, false);  // released on the Russian group
  input.tap("AC01");
  ASSERT_TRUE(input.lock_group(0));
  input.tap("AC01");
  // The first release must be 'Q', the code its press had, although AC01 already means 'A' in the
  // Russian group by then. Otherwise a listener would see Q go down and never come up. The later
  // taps show that new presses do follow the group: 'A' in group 1, 'Q' again in group 0.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {WM_KEYDOWN, 'Q'}, {WM_KEYUP, 'Q'}, {WM_KEYDOWN, 'A'}, {WM_KEYUP, 'A'}, {WM_KEYDOWN, 'Q'}, {WM_KEYUP, 'Q'}};
  EXPECT_EQ(seen_after(expected.size()), expected);
}

TEST(LinuxOs, RawMouseInputReachesTheSubclassedWindow) {
  TestWindow window("raw input");
  auto hwnd = static_cast<HWND>(window.w);
  // The call answers the procedure that was there before. A value other than null shows that even
  // a window the facade did not create has one to be replaced.
  EXPECT_EQ(long_ptr_to_wndproc(set_window_long_ptr(hwnd, GWLP_WNDPROC, wndproc_to_long_ptr(raw_input_proc))) != nullptr,
            true);
  RAWINPUTDEVICE mouse{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_MOUSE, RIDEV_INPUTSINK, hwnd};
  ASSERT_TRUE(register_raw_input_devices(&mouse, 1, sizeof mouse));
  // RIDEV_INPUTSINK asks for input whether or not the window is in front, so there has to be a
  // window to deliver it to. A target of 0 is refused.
  RAWINPUTDEVICE no_target{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_MOUSE, RIDEV_INPUTSINK, 0};
  EXPECT_FALSE(register_raw_input_devices(&no_target, 1, sizeof no_target));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);

  ASSERT_EQ(std::system("xdotool click 9"), 0);
  ASSERT_TRUE(pump_until([] { return g_raw_flags.size() >= 2; }));
  EXPECT_EQ(g_raw_flags[0], RI_MOUSE_BUTTON_5_DOWN);
  EXPECT_EQ(g_raw_flags[1], RI_MOUSE_BUTTON_5_UP);
  // 0x1234 is no handle from a WM_INPUT message, so the read must report an error and not hand
  // back an earlier report.
  RAWINPUT stale{};
  std::uint32_t size = sizeof stale;
  EXPECT_EQ(get_raw_input_data(0x1234, RID_INPUT, &stale, &size, sizeof(RAWINPUTHEADER)), RAW_INPUT_ERROR);
}

// X hands a destroyed window's id out again (once a client's range is used
// up); the window given it starts with nothing the old one had: no window
// procedure, no layered style, no raw input.
XID g_reused_id = 0;
TEST(LinuxOs, AWindowGivenADestroyedWindowsIdStartsWithNoneOfItsValues) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window first = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 100, 100, 0, 0, 0);
  XSync(d, False);
  const auto hwnd = static_cast<HWND>(first);
  // Gives the first window one of each thing the facade keeps for a window: a style, a procedure
  // and a raw input registration. Without them the checks after the reuse would pass for a window
  // that had nothing to inherit.
  set_window_long_ptr(hwnd, GWL_EXSTYLE, WS_EX_LAYERED);
  set_window_long_ptr(hwnd, GWLP_WNDPROC, wndproc_to_long_ptr(raw_input_proc));
  RAWINPUTDEVICE mouse{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_MOUSE, RIDEV_INPUTSINK, hwnd};
  ASSERT_TRUE(register_raw_input_devices(&mouse, 1, sizeof mouse));
  XDestroyWindow(d, first);
  XSync(d, False);

  auto* display = reinterpret_cast<_XPrivDisplay>(d);
  // The allocator is a plain function pointer in Xlib's display structure, so its replacement
  // cannot capture and takes the id from a global. The original is put back right after the one
  // creation, because anything else made on this connection needs a fresh id.
  const auto allocate = display->resource_alloc;
  g_reused_id = first;
  display->resource_alloc = [](Display*) -> XID { return g_reused_id; };
  const Window second = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 100, 100, 0, 0, 0);
  display->resource_alloc = allocate;
  XSync(d, False);
  // Everything after this depends on the two ids being equal; with a different id the checks would
  // prove nothing about reuse.
  ASSERT_EQ(second, first);

  EXPECT_EQ(get_window_long_ptr(hwnd, GWL_EXSTYLE), 0);
  EXPECT_NE(long_ptr_to_wndproc(get_window_long_ptr(hwnd, GWLP_WNDPROC)), raw_input_proc);
  EXPECT_FALSE(set_layered_window_attributes(hwnd, 0, 128, LWA_ALPHA));
  // Subclassed anew but never registered for raw input: it gets none.
  set_window_long_ptr(hwnd, GWLP_WNDPROC, wndproc_to_long_ptr(raw_input_proc));
  g_raw_flags.clear();
  ASSERT_EQ(std::system("xdotool click 9"), 0);
  // Waits for something that must not happen: a stray report ends the wait early and fails the
  // next line, while a pass takes the full 500 ms.
  pump_until([] { return !g_raw_flags.empty(); }, 500ms);
  EXPECT_TRUE(g_raw_flags.empty());
  XCloseDisplay(d);
}

TEST(LinuxOs, ForegroundWindowTitleAndChildren) {
  const std::string title = "Roblox \xc3\xa9t\xc3\xa9";  // "Roblox été"
  TestWindow window(title);
  window.focus_child();
  auto hwnd = static_cast<HWND>(window.w);
  EXPECT_EQ(get_foreground_window(), hwnd) << "the top-level window of the focused child";
  char16_t buffer[512];
  // The length is in UTF-16 units, not bytes: the title is 12 bytes of UTF-8, as each "é" takes
  // two, but 10 units. The terminating zero is not counted, so a buffer of 4 below holds "Rob" and
  // the answer is 3.
  EXPECT_EQ(get_window_text(hwnd, buffer, 512), 10);
  EXPECT_EQ(std::u16string(buffer), u"Roblox été");
  EXPECT_EQ(get_window_text(hwnd, buffer, 4), 3);
  EXPECT_EQ(std::u16string(buffer), u"Rob");
  EXPECT_TRUE(is_child(hwnd, static_cast<HWND>(window.child)));
  EXPECT_FALSE(is_child(static_cast<HWND>(window.child), hwnd));
  // A window is not its own child, and the line before shows that the parent has to come first.
  EXPECT_FALSE(is_child(hwnd, hwnd));
  EXPECT_EQ(get_window_text(0x7fffffff, buffer, 512), 0);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_WINDOW_HANDLE);
}

// The foreground window and its title follow each change as soon as the
// server has made it (the facade keeps them from its events): a window
// manager's _NET_ACTIVE_WINDOW while the root has one, else the focus.
TEST(LinuxOs, ForegroundAndTitleFollowEachChangeAtOnce) {
  TestWindow game("Roblox"), notes("Notes");
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  // Each change ends in a sync so that the server has made it before the next query. The loop
  // below does not pump the main loop between the two, so the facade has to answer from what the
  // server knows at that moment.
  const auto sync = [&] { XSync(d, False); };
  const auto focus = [&](Window w) { XSetInputFocus(d, w, RevertToParent, CurrentTime), sync(); };
  const auto name = [&](Window w, const std::string& text) {
    XChangeProperty(d, w, net_name, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    sync();
  };
  const auto set_active = [&](Window w) {
    // Xlib takes format 32 data as an array of C longs, whatever their width. A Window is an
    // unsigned long, so its address can be passed as it is.
    XChangeProperty(d, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
    sync();
  };
  std::unique_ptr<TestWindow> late;
  Window late_window = 0;
  struct Step {
    const char* what;
    std::function<void()> act;
    // A function rather than a value, because one of the windows does not exist yet when the table
    // is built. It is called after `act`, when late_window has been set.
    std::function<Window()> front;
    const char16_t* title;  // none: the foreground window is none or gone
  };
  const Step steps[] = {
      {"focus in a child of the game", [&] { game.focus_child(); }, [&] { return game.w; }, u"Roblox"},
      {"focus on the other window", [&] { focus(notes.w); }, [&] { return notes.w; }, u"Notes"},
      {"the other window retitled", [&] { name(notes.w, "Roblox Player"); }, [&] { return notes.w; }, u"Roblox Player"},
      {"its title back to WM_NAME only",
       [&] {
         // Without _NET_WM_NAME the facade has to fall back to the older WM_NAME, which XStoreName
         // sets.
         XDeleteProperty(d, notes.w, net_name);
         XStoreName(d, notes.w, "legacy");
         sync();
       },
       [&] { return notes.w; }, u"legacy"},
      {"a window manager names the game active", [&] { set_active(game.w); }, [&] { return game.w; }, u"Roblox"},
      {"the game retitled while active", [&] { name(game.w, "Studio"); }, [&] { return game.w; }, u"Studio"},
      {"it names the other window", [&] { set_active(notes.w); }, [&] { return notes.w; }, u"legacy"},
      {"it names none", [&] { set_active(None); }, [&] { return Window{0}; }, nullptr},
      {"the window manager leaves: the focus again",
       [&] {
         // Naming no window and having no property are different. In the step before, the property
         // holds None, so nothing is in front although the other window still has the focus. Once
         // the property is gone, that same focus counts again and "legacy" is back.
         XDeleteProperty(d, root, active);
         sync();
       },
       [&] { return notes.w; }, u"legacy"},
      {"focus on no window", [&] { focus(PointerRoot); }, [&] { return Window{0}; }, nullptr},
      {"a window made after the first query, focused",
       [&] {
         late = std::make_unique<TestWindow>("Roblox late");
         late_window = late->w;
         late->focus_child();
       },
       [&] { return late_window; }, u"Roblox late"},
      {"the focused window destroyed: the focus reverts to the root",
       [&] {
         // Destroys the window but leaves `late` and its connection alive. The focus was in its
         // child, so it reverts to the root, which counts as no foreground window. The id stays in
         // late_window for the check at the end.
         XDestroyWindow(late->d, late->w);
         XSync(late->d, False);
       },
       [&] { return Window{0}; }, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const auto front = static_cast<HWND>(step.front());
    EXPECT_EQ(get_foreground_window(), front);
    char16_t buffer[64] = {};
    if (step.title) {
      EXPECT_EQ(get_window_text(front, buffer, 64), static_cast<int>(std::u16string_view(step.title).size()));
      EXPECT_EQ(std::u16string(buffer), step.title);
    }
  }
  // A window manager's active window inside its frame: the frame holds it,
  // another window does not; moved back out, nothing holds it.
  const Window frame = XCreateSimpleWindow(d, root, 0, 0, 300, 200, 0, 0, 0);
  XReparentWindow(d, notes.w, frame, 0, 0);
  set_active(notes.w);
  // The active window is answered as named, even though it now sits inside a frame and is no
  // longer directly below the root.
  EXPECT_EQ(get_foreground_window(), static_cast<HWND>(notes.w));
  EXPECT_TRUE(is_child(static_cast<HWND>(frame), static_cast<HWND>(notes.w)));
  EXPECT_FALSE(is_child(static_cast<HWND>(game.w), static_cast<HWND>(notes.w)));
  XReparentWindow(d, notes.w, root, 0, 0);
  sync();
  EXPECT_FALSE(is_child(static_cast<HWND>(frame), static_cast<HWND>(notes.w)));
  XDestroyWindow(d, frame);

  // Reset so that the code read afterwards can only come from this call and not from an earlier
  // failure.
  set_last_error(0);
  char16_t buffer[16];
  EXPECT_EQ(get_window_text(static_cast<HWND>(late_window), buffer, 16), 0) << "the destroyed window has no title";
  EXPECT_EQ(get_last_error(), ERROR_INVALID_WINDOW_HANDLE);
  XCloseDisplay(d);
}

// A window no window manager manages (an overlay of ours) that holds the
// focus is in front, whichever window the window manager names active. A
// window manager that makes its own frames override-redirect (i3) leaves the
// focus inside a frame to the client it manages there, the one it names.
TEST(LinuxOs, AFocusedUnmanagedWindowIsInFrontButAFrameOfTheWindowManagersIsNot) {
  TestWindow game("Roblox");
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  XSetWindowAttributes unmanaged{};
  unmanaged.override_redirect = True;
  const auto override_redirect_window = [&](Window parent) {
    return XCreateWindow(d, parent, 0, 0, 300, 200, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect, &unmanaged);
  };
  // The game as i3 manages it: in an override-redirect frame, WM_STATE on
  // the game, the game named active.
  const Window frame = override_redirect_window(root);
  XReparentWindow(d, game.w, frame, 0, 0);
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  // Two longs: the window's state and its icon window, here none. Having WM_STATE is what marks
  // the game as a managed client, which neither the frame nor the overlay is.
  long state[2] = {NormalState, None};
  XChangeProperty(d, game.w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
  // Moving the game into the frame keeps it mapped, but it is viewable only once the frame is
  // mapped too. The steps below put the focus in its child, which the server would refuse
  // otherwise.
  XMapWindow(d, frame);
  const Window active = game.w;
  XChangeProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&active), 1);
  const Window overlay = override_redirect_window(root);
  const std::string overlay_title = "Veskar MDT";
  XChangeProperty(d, overlay, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(overlay_title.data()),
                  static_cast<int>(overlay_title.size()));
  XMapWindow(d, overlay);
  XSync(d, False);

  // The game stays named active through all four steps and only the focus moves. The frame and the
  // overlay are both override-redirect, yet the overlay is in front when focused and the frame
  // gives way to the game, so that flag alone cannot decide.
  const struct {
    const char* what;
    Window focus;
    Window front;
    std::u16string title;
  } steps[] = {
      {"the focus in the game inside its frame", game.child, game.w, u"Roblox"},
      {"on the unmanaged window", overlay, overlay, u"Veskar MDT"},
      {"back in the game", game.child, game.w, u"Roblox"},
      {"on the frame itself", frame, game.w, u"Roblox"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    XSetInputFocus(d, step.focus, RevertToParent, CurrentTime);
    XSync(d, False);
    const auto front = static_cast<HWND>(step.front);
    EXPECT_EQ(get_foreground_window(), front);
    char16_t buffer[64] = {};
    EXPECT_EQ(get_window_text(front, buffer, 64), static_cast<int>(step.title.size()));
    EXPECT_EQ(std::u16string(buffer), step.title);
  }
  XDestroyWindow(d, overlay);
  XCloseDisplay(d);
}

TEST(LinuxOs, HandlesBeyondTheXIdRangeAreNoWindow) {
  TestWindow window("wide");
  const auto hwnd = static_cast<HWND>(window.w);
  // The style makes the checks below tell. If a wide handle were cut down to the real id, the
  // style would read as non-zero and setting the opacity would succeed.
  set_window_long_ptr(hwnd, GWL_EXSTYLE, WS_EX_LAYERED);
  char16_t buffer[64];
  // Each names the test's window in its low 32 bits (or 29, X's id width).
  for (HWND wide : {hwnd + (HWND{1} << 32), hwnd | (HWND{1} << 29), hwnd | (HWND{0xFFFFFFFF} << 32)}) {
    SCOPED_TRACE(wide);
    set_last_error(0);
    EXPECT_EQ(get_window_text(wide, buffer, 64), 0);
    EXPECT_EQ(get_last_error(), ERROR_INVALID_WINDOW_HANDLE);
    set_last_error(0);
    EXPECT_EQ(get_window_long_ptr(wide, GWL_EXSTYLE), 0);
    EXPECT_EQ(get_last_error(), ERROR_INVALID_WINDOW_HANDLE);
    set_last_error(0);
    EXPECT_FALSE(set_layered_window_attributes(wide, 0, 128, LWA_ALPHA));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(is_child(hwnd, static_cast<HWND>(window.child) + (HWND{1} << 32)));
  }
  EXPECT_EQ(get_window_text(hwnd, buffer, 64), 4) << "the window itself still answers";
}

TEST(LinuxOs, QueriesOnAVanishedWindowLeaveTheProcessAlive) {
  HWND gone = 0;
  {
    TestWindow window("gone");
    gone = static_cast<HWND>(window.w);
    set_window_long_ptr(gone, GWL_EXSTYLE, WS_EX_LAYERED);
    EXPECT_EQ(get_foreground_window(), get_foreground_window());  // the facade's connection is open
  }  // the window goes with its connection
  // Xlib's own handler ends the process on any error: whoever owns the
  // process-wide handler, the facade's errors must not reach it.
  XSetErrorHandler(nullptr);
  char16_t buffer[16];
  EXPECT_EQ(get_window_text(gone, buffer, 16), 0);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(get_window_long_ptr(gone, GWL_EXSTYLE), 0);
  EXPECT_FALSE(set_layered_window_attributes(gone, 0, 10, LWA_ALPHA));
  EXPECT_FALSE(is_child(gone, gone + 1));
  get_foreground_window();
  // X reports errors for requests without a reply only later, when the connection is next read.
  // Pumping for a while gives such an error the chance to arrive while the test is still running.
  pump_until([] { return false; }, 100ms);
}

TEST(LinuxOs, LayeredOpacityNeedsTheLayeredStyle) {
  TestWindow window("layered");
  auto hwnd = static_cast<HWND>(window.w);
  EXPECT_FALSE(set_layered_window_attributes(hwnd, 0, 128, LWA_ALPHA));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  LONG_PTR style = get_window_long_ptr(hwnd, GWL_EXSTYLE);
  // Added to the style just read, so that the window's other extended style bits are kept.
  set_window_long_ptr(hwnd, GWL_EXSTYLE, style | WS_EX_LAYERED);
  EXPECT_EQ(get_window_long_ptr(hwnd, GWL_EXSTYLE) & WS_EX_LAYERED, WS_EX_LAYERED);
  ASSERT_TRUE(set_layered_window_attributes(hwnd, 0, 128, LWA_ALPHA));

  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        // Each successful read allocates a new buffer, so the one from the poll before is freed
        // first. The last one stays for the comparison below and is freed after it.
        if (data) XFree(data);
        data = nullptr;
        XGetWindowProperty(window.d, window.w, XInternAtom(window.d, "_NET_WM_WINDOW_OPACITY", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data);
        return data && count == 1;
      },
      2s));
  // Format-32 data comes back as C longs; the property holds 32 bits.
  EXPECT_EQ(static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data)), 0x80808080u);
  XFree(data);
  EXPECT_FALSE(set_layered_window_attributes(0x7fffffff, 0, 255, LWA_ALPHA));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_WINDOW_HANDLE);
}

// An absolute deadline, counted from the moment of the call, so every read or write needs a fresh
// one.
PipeDeadline soon() { return std::chrono::steady_clock::now() + 2s; }

TEST(LinuxOs, DiscordPipeIsTheClientsUnixSocket) {
  TempHome home;
  ::setenv("XDG_RUNTIME_DIR", home.runtime_dir().c_str(), 1);
  auto missing = open_discord_pipe(0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "The system cannot find the file specified. (os error 2)");

  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (home.runtime_dir() / "discord-ipc-1").string();
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Connecting succeeds as soon as the socket is listening, because the connection waits in its
  // queue. That is why a single thread can open the pipe first and accept it afterwards.
  auto pipe = open_discord_pipe(1);
  ASSERT_TRUE(pipe) << pipe.error().text();
  int peer = ::accept(listener, nullptr, nullptr);
  const std::string hello = "hello";
  ASSERT_EQ(write_pipe(*pipe, std::as_bytes(std::span(hello)), soon()), 5u);
  char got[8] = {};
  EXPECT_EQ(::read(peer, got, sizeof got), 5);
  ASSERT_EQ(::write(peer, "ok", 2), 2);
  std::byte reply[8];
  // Two bytes have come and the buffer has room for eight: the read returns what is there and does
  // not wait to fill it.
  EXPECT_EQ(read_pipe(*pipe, reply, soon()), 2u);
  ::close(peer);
  EXPECT_EQ(read_pipe(*pipe, reply, soon()), 0u) << "the other side hung up";
  close_pipe(*pipe);
  ::close(listener);
}

// A client socket on a listener of the test's own at discord-ipc-<index>.
struct DiscordListener {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Points the whole process at this home's runtime folder, so it has to be constructed before the
  // test opens the pipe. The checks are EXPECTs because gtest's ASSERT macros return, which a
  // constructor does not allow.
  DiscordListener(const TempHome& home, int index) {
    ::setenv("XDG_RUNTIME_DIR", home.runtime_dir().c_str(), 1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (home.runtime_dir() / ("discord-ipc-" + std::to_string(index))).string();
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~DiscordListener() { ::close(fd); }
};

TEST(LinuxOs, StalePipeHandlesNameNoFile) {
  TempHome home;
  DiscordListener listener(home, 2);
  auto pipe = open_discord_pipe(2);
  ASSERT_TRUE(pipe) << pipe.error().text();
  close_pipe(*pipe);
  // The next file opened may get the closed socket's number; the stale
  // handle must not reach it.
  int pair[2];
  // The system gives out the lowest free descriptor numbers, so one of this pair is likely to get
  // the number the pipe's socket just had. The second close below is deliberate and must not touch
  // it.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  close_pipe(*pipe);
  EXPECT_NE(::fcntl(pair[0], F_GETFD), -1) << "a second close closed an unrelated file";
  EXPECT_NE(::fcntl(pair[1], F_GETFD), -1) << "a second close closed an unrelated file";
  // Leaves one byte waiting in pair[0]. If one of the stale reads below reached that socket it
  // would take the byte, and the last read of the test would not find it.
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  std::byte got[4];
  const std::string bytes = "y";
  // Besides the closed handle, the loop tries the bare descriptor number and the one after it, to
  // show that a handle is not simply a file number that anyone could guess or reuse.
  for (PipeHandle stale : {*pipe, static_cast<PipeHandle>(pair[0]), static_cast<PipeHandle>(pair[0]) + 1}) {
    auto read = read_pipe(stale, got, soon());
    ASSERT_FALSE(read) << stale;
    EXPECT_EQ(read.error().code, static_cast<std::int32_t>(ERROR_INVALID_HANDLE));
    auto written = write_pipe(stale, std::as_bytes(std::span(bytes)), soon());
    ASSERT_FALSE(written) << stale;
    EXPECT_EQ(written.error().code, static_cast<std::int32_t>(ERROR_INVALID_HANDLE));
  }
  char left = 0;
  EXPECT_EQ(::read(pair[0], &left, 1), 1) << "a stale handle read the other file";
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(LinuxOs, ASilentClientTimesTheReadOut) {
  TempHome home;
  DiscordListener listener(home, 3);
  auto pipe = open_discord_pipe(3);
  ASSERT_TRUE(pipe) << pipe.error().text();
  // Accepted and kept open, so the read meets silence. A peer that had closed would end the read
  // with 0 bytes, which counts as success.
  int peer = ::accept(listener.fd, nullptr, nullptr);  // accepts, never answers
  std::byte reply[8];
  const auto start = std::chrono::steady_clock::now();
  auto got = read_pipe(*pipe, reply, start + 300ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got) << "read " << *got;
  EXPECT_EQ(got.error().debug(), R"(Os { code: 258, kind: TimedOut, message: "The wait operation timed out." })");
  // The lower bound shows that the read waited out its 300 ms and did not give up at once; the
  // upper bound leaves room for a slow machine but catches a deadline that is ignored.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 1s);
  close_pipe(*pipe);
  ::close(peer);
}

}  // namespace
}  // namespace tessaryn::e2e
