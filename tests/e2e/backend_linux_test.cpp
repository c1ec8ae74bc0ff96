// The framework on the linux backend, watched from the X server: window
// flags, click-through, sizes and their limits, showing without activation,
// scripts with results, web messages, the primary monitor. Each case runs the
// event loop of its own process; a worker drives it and checks from outside,
// and the process ends with 1 when an expectation failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/harness.h"
#include "e2e/x11_desktop.h"
#include "e2e/x11_probe.h"
#include "fixtures/silent_server.h"
#include "integration/framework/contract_cases.h"
#include "framework/app.h"
#include "framework/backend.h"
#include "framework/bridge.h"
#include "framework/window.h"

// Last: X11's macros.
#include <glib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace tessaryn::e2e {
namespace {

// Grants whatever is asked, so a bridge call that fails in these cases did not fail for want of
// permission.
struct AllowAll : fw::AccessAuthority {
  bool allows(std::string_view, std::string_view, const fw::PageOrigin&) const override { return true; }
};

// A function-local static keeps the body alive for the rest of the process, so the setup hook and
// its detached worker can reach it without capturing it. It is filled only in the forked child, so
// the parent's copy stays empty from case to case.
std::function<void(const fw::AppHandle&)>& scenario() {
  static std::function<void(const fw::AppHandle&)> body;
  return body;
}

// Builds the application on this thread and runs its loop; `body` runs on a
// worker once the loop is ready. Never returns.
// Runs the application in a child process: its event loop never returns, and
// the process it ends is the child, so that this one can report and clean up.
// `body` runs on a worker of the child once the loop is ready.
void run_scenario(std::function<void(const fw::AppHandle&)> body, const std::vector<pid_t>& keep = {},
                  fw::InvokeHandler invoke = nullptr) {
  // Made before the fork and held by the parent until the child has been waited for, so the home
  // outlives the processes that use it.
  TempHome home;
  // Must come before the child starts its helpers: processes orphaned when the child exits are
  // then handed to this process, where reap_all can collect them, and not to init.
  Child::become_subreaper();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set before the application is built, so that whatever reads the environment during start-up
    // already sees the temporary home.
    for (const auto& [key, value] : home.env()) ::setenv(key.c_str(), value.c_str(), 1);
    scenario() = std::move(body);
    fw::AppContext context;
    context.config = nlohmann::ordered_json{{"identifier", "app.tessaryn.backend-e2e"}};
    context.access = std::make_shared<AllowAll>();
    auto builder = fw::new_app_builder();
    builder.set_invoke_handler(invoke);
    builder.set_setup_hook([](fw::App& app) -> fw::Result<void> {
      fw::AppHandle handle = app.handle();
      // The body blocks while it polls, and the loop must keep running on this thread to answer
      // it, hence a thread of its own. It is detached because nothing joins it: the exit request
      // at its end stops the process.
      std::thread([handle] {
        // Expectations that fail in the body are recorded only in the child's copy of the test
        // state. The exit code carries the verdict across: 1 for any failure, 0 otherwise, and the
        // parent expects 0.
        scenario()(handle);
        (void)fw::request_exit(handle, ::testing::Test::HasFailure() ? 1 : 0);
      }).detach();
      return {};
    });
    auto app = fw::build_app(std::move(builder), std::move(context));
    if (!app) {
      ADD_FAILURE() << app.error().text;
      // Leaves without running destructors or exit handlers, since the child holds forked copies
      // of objects, the temporary home among them, whose cleanup belongs to the parent.
      std::_Exit(1);
    }
    fw::run_app(std::move(*app), nullptr);
  }
  Child app = Child::adopt(pid);
  EXPECT_EQ(app.wait_exit(60s), 0) << "the scenario failed (its expectations are above)";
  // `keep` names children that are not the scenario's, such as the demo site's server, which the
  // case still needs.
  Child::reap_all(10s, keep);
}

// `url` is dereferenced without a check, so it must parse. A failed build ends the child with 1,
// which run_scenario reports, so callers can use the returned window without testing it. The label
// doubles as the title, and `configure` runs after it and may replace it.
fw::WebviewWindow build(const fw::AppHandle& app, const std::string& label,
                        const std::function<void(fw::WebviewWindowBuilder&)>& configure,
                        const std::string& url = "about:blank") {
  auto builder = fw::new_webview_window_builder(app, label, *base::Url::parse(url));
  builder.title(label);
  configure(builder);
  auto window = fw::build_webview_window(std::move(builder));
  if (!window) {
    ADD_FAILURE() << window.error().text;
    std::exit(1);
  }
  return *window;
}

// The test's own view of the X server.
struct XView {
  ::Display* d = XOpenDisplay(nullptr);
  ~XView() { XCloseDisplay(d); }

  // On this backend the native handle is the X window id. It may not exist right after the build,
  // so it is polled for; 0 comes back when none appeared in 10 seconds.
  Window xid(const fw::WebviewWindow& w) {
    Window id = 0;
    wait_until(
        [&] {
          auto handle = fw::window_hwnd(w);
          if (handle && *handle) id = static_cast<Window>(*handle);
          return id != 0;
        },
        10s);
    return id;
  }
  // IsViewable requires the window and all its ancestors to be mapped, so a window mapped inside a
  // hidden parent does not count as shown.
  bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
  }
  // The position is relative to the parent window, so it is a screen position only for a direct
  // child of the root. The structure starts zeroed, so a failed query reads as size 0 x 0.
  XWindowAttributes attributes(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    return a;
  }
  std::pair<int, int> size(Window w) {
    auto a = attributes(w);
    return {a.width, a.height};
  }
  Window focused_toplevel() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // The focus may sit on a window nested inside the toplevel, so this climbs until the parent is
    // the root. The values None (0) and PointerRoot (1) name no window; the condition ends the
    // loop for both, and the result is 0.
    for (Window at = focus; at > PointerRoot;) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d, at, &root, &parent, &children, &n)) break;
      if (children) XFree(children);
      if (parent == root) return at;
      at = parent;
    }
    return 0;
  }
  // Reads a 32-bit property, at most `max_longs` items of it. A missing property, another type or
  // another format gives an empty vector, so callers check the size before they index.
  std::vector<long> longs(Window w, const char* name, Atom type, long max_longs = 64) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, max_longs, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data) {
      // Xlib delivers format 32 items as C longs, eight bytes each on 64-bit Linux, so a cast to a
      // 32-bit type would read halves of items.
      if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
      XFree(data);
    }
    return out;
  }
  bool has_state(Window w, const char* state) {
    Atom wanted = XInternAtom(d, state, False);
    for (long a : longs(w, "_NET_WM_STATE", XA_ATOM))
      if (static_cast<Atom>(a) == wanted) return true;
    return false;
  }
  // The colour the server holds at (x, y) of a viewable window.
  Rgb pixel(Window w, int x, int y) {
    // Assumes eight bits a channel with red highest: a pixel of 0x00C800 splits into 0, 200 and 0.
    // The narrowing casts drop the bits above each channel, alpha included.
    XImage* image = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {};
    const unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
  }
  // An empty input shape has no rectangles, and pointer events then fall through to what lies
  // below. A window whose shape was never set reports one rectangle, its whole area.
  int input_rectangles(Window w) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
    return count;
  }
};

// The answer of a visibility query, or none when it failed.
std::optional<bool> visible(const fw::WebviewWindow& w) {
  auto answer = fw::is_window_visible(w);
  return answer ? std::optional(*answer) : std::nullopt;
}

// Evaluates `script` in the window's page and waits for its JSON value.
std::string eval(const fw::WebviewWindow& w, const std::string& script) {
  // Shared with the callback so that an answer arriving after the 10 second wait still finds a
  // live promise to fill.
  auto answer = std::make_shared<std::promise<std::string>>();
  auto result = answer->get_future();
  // The two failure texts returned below are not valid JSON, so they cannot be mistaken for a
  // value from the page.
  if (!fw::eval_with_callback(w, script, [answer](std::string json) { answer->set_value(std::move(json)); })) {
    return "<not sent>";
  }
  return result.wait_for(10s) == std::future_status::ready ? result.get() : "<no answer>";
}

// The seam's rules on the linux backend, read from the X server. Each row
// runs in a program of its own.
class LinuxContract : public testing::contract::Backend {
 public:
  explicit LinuxContract(fw::AppHandle app) : app_(std::move(app)) {}
  fw::AppHandle app() override { return app_; }
  fw::WebviewWindow build(const std::string& label,
                          const std::function<void(fw::WebviewWindowBuilder&)>& configure) override {
    auto w = e2e::build(app_, label, configure);
    // Read while the window lives, because gone() needs the id after the window was destroyed,
    // when its handle can no longer be asked.
    ids_[label] = x_.xid(w);
    return w;
  }
  bool viewable(const fw::WebviewWindow& w) override { return x_.viewable(id(w)); }
  bool focused(const fw::WebviewWindow& w) override { return x_.focused_toplevel() == id(w); }
  std::pair<int, int> size(const fw::WebviewWindow& w) override { return x_.size(id(w)); }
  bool gone(const fw::WebviewWindow& w) override {
    // Asked of the root's children: a query of the window itself would be an X error.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    // A failed query counts as "not gone", so it cannot pass for a closed window. The search
    // covers only direct children of the root, which is where toplevels stand unless a window
    // manager has reparented them.
    if (!XQueryTree(x_.d, DefaultRootWindow(x_.d), &root, &parent, &children, &n)) return false;
    const bool found = std::find(children, children + n, id(w)) != children + n;
    if (children) XFree(children);
    return !found;
  }
  bool eventually(const std::function<bool()>& pred) override { return wait_until(pred, 5s); }
  void settle() override { std::this_thread::sleep_for(300ms); }
  // False tells the caller that no failure was arranged; Contract skips the rows that need one.
  bool fail_next_creation(const std::string&) override { return false; }
  // Waits for a complete document first, since a log and listener put into an earlier one would be
  // lost with it. The closing 0 gives eval a plain value to compare. A failed assertion returns
  // from this method only, and the row's code goes on.
  void await_page(const fw::WebviewWindow& w) override {
    ASSERT_TRUE(wait_until([&] { return eval(w, "document.readyState") == "\"complete\""; }, 15s));
    ASSERT_EQ(eval(w, "window.__log = []; chrome.webview.addEventListener('message', e => __log.push('message:' + "
                      "e.data)); 0"),
              "0");
  }
  std::vector<std::string> page_log(const fw::WebviewWindow& w) override {
    // Parsing with exceptions off turns eval's failure texts into a discarded value, which is no
    // array, so a page that does not answer yields an empty log.
    auto log = nlohmann::json::parse(eval(w, "window.__log || []"), nullptr, false);
    std::vector<std::string> out;
    if (log.is_array())
      for (const auto& entry : log)
        if (entry.is_string()) out.push_back(entry.get<std::string>());
    return out;
  }
  // `entry` goes into a single-quoted literal unescaped, so it must hold no quote, backslash or
  // line break. It lands in the same log as await_page's "message:" entries, which shows the order
  // of scripts and messages.
  std::string logging_script(const std::string& entry) override { return "__log.push('script:" + entry + "');"; }
  std::string page_url() override { return "about:blank"; }
  std::string page_call(const fw::WebviewWindow& w, const std::string& key) override {
    return call_with(w, "window.__TESSARYN_BRIDGE__", key);
  }
  std::optional<std::function<std::string()>> begin_page_call(const fw::WebviewWindow&, const std::string&) override {
    return std::nullopt;
  }
  // Adds an about:blank frame, which shares the parent's origin, so the main frame may reach into
  // it. The answer is "no frame", "no bridge" or what the call itself gave. A second use on one
  // page adds another frame but still calls through the first.
  std::optional<std::string> subframe_call(const fw::WebviewWindow& w, const std::string& key) override {
    if (eval(w, "(() => { const f = document.createElement('iframe'); f.src = 'about:blank'; "
                "document.body.appendChild(f); return 0; })()") != "0") {
      return "no frame";
    }
    wait_until([&] { return eval(w, "frames[0].document.readyState") == "\"complete\""; }, 5s);
    std::this_thread::sleep_for(200ms);
    if (eval(w, "typeof frames[0].__TESSARYN_BRIDGE__") == "\"undefined\"") return "no bridge";
    return call_with(w, "frames[0].__TESSARYN_BRIDGE__", key);
  }

 private:
  // Calls `key` through the bridge object `bridge` names, and waits for it to settle.
  std::string call_with(const fw::WebviewWindow& w, const std::string& bridge, const std::string& key) {
    // A slot for each call keeps a late answer to an earlier call from being read as this one's.
    // The promise handlers write the outcome there with the prefix "ok " or "error ", and it is
    // then polled.
    const std::string slot = "window.__calls[" + std::to_string(calls_) + "]";
    ++calls_;
    const std::string call = "window.__calls = window.__calls || []; " + bridge + ".invoke(" +
                             nlohmann::json(key).dump() + ", {}).then(v => " + slot + " = 'ok ' + JSON.stringify(v), " +
                             "e => " + slot + " = 'error ' + e); 0";
    if (eval(w, call) != "0") return "not called";
    std::string settled;
    // An unfilled slot is undefined, which eval reports as "null", so anything else means the
    // promise has settled.
    wait_until([&] { return (settled = eval(w, slot)) != "null"; }, 5s);
    auto text = nlohmann::json::parse(settled, nullptr, false);
    // Takes the JSON quotes off, so "\"ok 1\"" becomes "ok 1". After a time-out the text is
    // "null", which parses but is no string, hence "unsettled".
    return text.is_string() ? text.get<std::string>() : "unsettled";
  }

  // The X window of a row's window, read once at its build.
  Window id(const fw::WebviewWindow& w) { return ids_.at(w.label()); }
  fw::AppHandle app_;
  XView x_;
  std::map<std::string, Window> ids_;
  int calls_ = 0;
};

class Contract : public ::testing::TestWithParam<testing::contract::Row> {};

TEST_P(Contract, Holds) {
  const auto& row = GetParam();
  // Both skips come before run_scenario, so a skipped row starts no process, and the skip is
  // recorded in the parent, where the test result is kept.
  if (row.needs_failing_creation) GTEST_SKIP() << "a native creation cannot be made to fail here";
  if (row.needs_page_after_close) GTEST_SKIP() << "the page goes with its window here";
  // Capturing the row by reference works across the fork, because the child has its own copy of
  // the parent's memory. The handler passed last is what answers the rows' bridge calls.
  run_scenario([&row](const fw::AppHandle& app) {
    LinuxContract backend(app);
    row.run(backend);
  }, {}, testing::contract::handle);
}

// GoogleTest builds each case's name from row_name, so the names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Linux, Contract, ::testing::ValuesIn(testing::contract::rows()),
                         testing::contract::row_name);

TEST(LinuxBackend, OverlayFlagsAndClickThroughReachTheServer) {
  run_scenario([](const fw::AppHandle& app) {
    XView x;
    auto w = build(app, "hud", [](fw::WebviewWindowBuilder& b) {
      b.inner_size(300, 120).position(50, 60).decorations(false).always_on_top(true).floats_over_fullscreen(true)
          .skip_taskbar(true).transparent(true).resizable(false).focused(false);
    });
    Window id = x.xid(w);
    ASSERT_TRUE(wait_until([&] { return x.viewable(id); }, 10s));
    auto a = x.attributes(id);
    EXPECT_EQ(a.depth, 32) << "a transparent window needs an RGBA visual";
    EXPECT_EQ(std::pair(a.width, a.height), std::pair(300, 120)) << "a fixed-size window keeps its size";
    EXPECT_EQ(std::pair(a.x, a.y), std::pair(50, 60));
    auto motif = x.longs(id, "_MOTIF_WM_HINTS", XInternAtom(x.d, "_MOTIF_WM_HINTS", False));
    // The Motif hints start with flags, functions and decorations, so index 2 is the decorations
    // field, and at least three items must be present to read it.
    ASSERT_GE(motif.size(), 3u);
    EXPECT_EQ(motif[2], 0) << "no decorations";
    EXPECT_TRUE(x.has_state(id, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(x.has_state(id, "_NET_WM_STATE_SKIP_TASKBAR"));

    ASSERT_TRUE(fw::send_window_message(w, fw::set_ignore_cursor_events(true)));
    EXPECT_TRUE(wait_until([&] { return x.input_rectangles(id) == 0; }, 5s)) << "clicks would not pass through";
    ASSERT_TRUE(fw::send_window_message(w, fw::set_ignore_cursor_events(false)));
    EXPECT_TRUE(wait_until([&] { return x.input_rectangles(id) == 1; }, 5s));
  });
}

// Decorated windows also carry the old-style icon hints, for window managers
// that read only those; the overlays, undecorated, carry the property alone.
TEST(LinuxBackend, AWindowIconTooLargeForOneRequestStillReachesTheDesktopInItsSizes) {
  run_scenario([](const fw::AppHandle& app) {
    XView x;
    for (bool decorated : {true, false}) {
      SCOPED_TRACE(decorated ? "decorated" : "undecorated");
      auto w = build(app, decorated ? "iconic" : "iconic-overlay", [&](fw::WebviewWindowBuilder& b) {
        // As a property this icon takes 262146 items, two for the size and 512 x 512 pixels. A
        // core X request without the BIG-REQUESTS extension holds at most 65535 units of four
        // bytes, which is what makes the icon too large for one.
        fw::Image icon{512, 512, std::vector<std::uint8_t>(std::size_t{512} * 512 * 4, 0xFF)};
        EXPECT_TRUE(b.icon(std::move(icon)));
        b.inner_size(200, 100).decorations(decorated);
      });
      Window id = x.xid(w);
      ASSERT_TRUE(wait_until([&] { return x.viewable(id); }, 10s));
      // _NET_WM_ICON: width, height, then width x height pixels, for each size.
      auto icon = x.longs(id, "_NET_WM_ICON", XA_CARDINAL, 1 << 20);
      std::vector<std::pair<long, long>> sizes;
      // Steps from one size to the next: a 16 x 16 entry takes 2 + 256 items, so `at` moves on by
      // 258. The condition wants both header items present before they are read.
      for (std::size_t at = 0; at + 2 <= icon.size(); at += 2 + static_cast<std::size_t>(icon[at] * icon[at + 1])) {
        sizes.emplace_back(icon[at], icon[at + 1]);
      }
      EXPECT_FALSE(sizes.empty()) << "the desktop was given no icon";
      EXPECT_TRUE(std::ranges::find(sizes, std::pair(16L, 16L)) != sizes.end());
      EXPECT_TRUE(std::ranges::find(sizes, std::pair(256L, 256L)) != sizes.end());
      if (decorated) {
        XWMHints* hints = XGetWMHints(x.d, id);
        ASSERT_NE(hints, nullptr);
        EXPECT_TRUE((hints->flags & IconPixmapHint) && hints->icon_pixmap) << "no icon in the old-style hints";
        XFree(hints);
      }
    }
  });
}

// The overlays' icon property is made once per icon: an overlay given
// another icon than the one before carries its own, and the next overlay
// given the first icon again carries that one.
TEST(LinuxBackend, EachOverlayCarriesTheIconItWasGiven) {
  run_scenario([](const fw::AppHandle& app) {
    XView x;
    // Opaque pixels of one colour (RGBA), as the property holds them (0xAARRGGBB).
    const std::pair<std::uint32_t, unsigned long> colours[] = {
        {0xFF0000FF, 0xFFFF0000}, {0x00FF00FF, 0xFF00FF00}, {0xFF0000FF, 0xFFFF0000}};
    int n = 0;
    for (const auto& [rgba, argb] : colours) {
      SCOPED_TRACE(n);
      auto w = build(app, "icon-" + std::to_string(n++), [&](fw::WebviewWindowBuilder& b) {
        fw::Image icon{512, 512, {}};
        // Writes each pixel's four bytes from the highest down: 0xFF0000FF gives FF, 00, 00, FF,
        // which is opaque red as RGBA. The property holds the same pixel as 0xFFFF0000, alpha
        // first.
        for (std::size_t i = 0; i < std::size_t{512} * 512; ++i)
          for (int shift : {24, 16, 8, 0}) icon.rgba.push_back(static_cast<std::uint8_t>(rgba >> shift));
        EXPECT_TRUE(b.icon(std::move(icon)));
        b.inner_size(200, 100).decorations(false).always_on_top(true);
      });
      Window id = x.xid(w);
      ASSERT_TRUE(wait_until([&] { return x.viewable(id); }, 10s));
      auto icon = x.longs(id, "_NET_WM_ICON", XA_CARDINAL, 1 << 20);
      ASSERT_GE(icon.size(), 3u) << "the desktop was given no icon";
      // Index 2 is the first pixel after the width and height, and the last item is the final
      // pixel of the last size, so both ends of the property are checked. The mask drops the upper
      // half of a long, where a 32-bit value such as 0xFFFF0000 can arrive sign-extended.
      EXPECT_EQ(static_cast<unsigned long>(icon[2]) & 0xFFFFFFFFul, argb);
      EXPECT_EQ(static_cast<unsigned long>(icon.back()) & 0xFFFFFFFFul, argb);
    }
  });
}

// A window that cannot be resized, pinned as the overlays pin theirs: size,
// minimum and maximum alike.
void pin(const fw::WebviewWindow& w, double width, double height) {
  // The size goes first, so it meets the limits of the previous call: growing from 860 to 979.5
  // high asks for more than the maximum still in force. The case below expects the new size to win
  // once all three messages are through.
  const fw::LogicalSize size{width, height};
  (void)fw::send_window_message(w, fw::set_window_size(size));
  (void)fw::send_window_message(w, fw::set_window_min_size(fw::Size{size}));
  (void)fw::send_window_message(w, fw::set_window_max_size(fw::Size{size}));
}

TEST(LinuxBackend, FixedSizeWindowsEndAtTheSizeAskedGrowingOrShrinkingShownOrHidden) {
  run_scenario([](const fw::AppHandle& app) {
    XView x;
    X11Desktop desktop;
    auto w = build(app, "pinned", [](fw::WebviewWindowBuilder& b) {
      b.inner_size(320, 860).min_inner_size(320, 860).max_inner_size(320, 860).position(40, 20).resizable(false)
          .decorations(false).focused(false);
    });
    Window id = x.xid(w);
    ASSERT_TRUE(wait_until([&] { return x.viewable(id); }, 10s));
    // Checks the limits as well as the size, since a window at the right size with old limits
    // could still be resized away from it. The assertion on the hints leaves only this lambda, so
    // later steps run even after it fails.
    auto ends_at = [&](int width, int height) {
      bool sized = wait_until([&] { return x.size(id) == std::pair(width, height); }, 5s);
      EXPECT_TRUE(sized) << "wanted " << width << "x" << height << ", found " << x.size(id).first << "x"
                         << x.size(id).second;
      auto hints = desktop.size_hints(id);
      ASSERT_TRUE(hints);
      EXPECT_TRUE(hints->has_min && hints->has_max);
      EXPECT_EQ(std::pair(hints->min_width, hints->min_height), std::pair(width, height)) << "minimum";
      EXPECT_EQ(std::pair(hints->max_width, hints->max_height), std::pair(width, height)) << "maximum";
    };
    ends_at(320, 860);
    // Up, then down below the size it was built with.
    pin(w, 480, 979.5);
    // Fractions go to the nearest pixel: 979.5 becomes 980 here, and further down 391.8 becomes
    // 392 and 522.4 becomes 522.
    ends_at(480, 980);
    pin(w, 480, 1290);  // taller than the screen
    ends_at(480, 1290);
    pin(w, 192, 391.8);
    ends_at(192, 392);
    // Hidden, it takes the new size and shows with it.
    ASSERT_TRUE(fw::send_window_message(w, fw::hide_window()));
    // Waits until the server has unmapped the window, so that the next size is surely applied
    // while it is hidden.
    ASSERT_TRUE(wait_until([&] { return !x.viewable(id); }, 5s));
    pin(w, 256, 522.4);
    ASSERT_TRUE(fw::send_window_message(w, fw::show_window()));
    ASSERT_TRUE(wait_until([&] { return x.viewable(id); }, 5s));
    ends_at(256, 522);
    // This round does not wait for the window to vanish, so hiding, resizing and showing follow
    // closely on one another; the final size must come out the same.
    ASSERT_TRUE(fw::send_window_message(w, fw::hide_window()));
    pin(w, 400, 700);
    ASSERT_TRUE(fw::send_window_message(w, fw::show_window()));
    ends_at(400, 700);
  });
}

TEST(LinuxBackend, FocusNeverShowsAHiddenWindow) {
  run_scenario([](const fw::AppHandle& app) {
    XView x;
    auto w = build(app, "hidden", [](fw::WebviewWindowBuilder& b) { b.inner_size(200, 100).visible(false); });
    Window id = x.xid(w);
    ASSERT_TRUE(fw::send_window_message(w, fw::focus_window()));
    // When all is well nothing happens, so there is no change to poll for. The fixed wait gives a
    // window shown by mistake the time to appear.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(x.viewable(id));
    // Asks the framework as well as the server. A failed query gives none, which differs from
    // false, so it fails the check too.
    EXPECT_EQ(visible(w), false);
  });
}

TEST(LinuxBackend, EachFinishedPageLoadReachesHandlersWithTheWindowsFocus) {
  run_scenario([](const fw::AppHandle& app) {
    XView x;
    auto w = build(app, "loading", [](fw::WebviewWindowBuilder& b) { b.inner_size(300, 200).position(0, 0); });
    Window id = x.xid(w);
    // The focus has to be settled before the page is loaded, because the focus flag of the load
    // event is what the case compares.
    ASSERT_TRUE(wait_until([&] { return x.focused_toplevel() == id; }, 10s));
    // The first document's load is over before the handler listens.
    ASSERT_TRUE(wait_until([&] { return eval(w, "document.readyState") == "\"complete\""; }, 10s));
    // The page can call itself complete before its load event reaches the handlers. The pause lets
    // that event pass, or it would be counted as the first of the two expected below.
    std::this_thread::sleep_for(300ms);
    std::mutex mu;
    std::vector<bool> loads;
    ASSERT_TRUE(fw::on_window_event(w, [&](const fw::WindowEvent& e) {
      if (e.kind != fw::WindowEventKind::PageLoaded) return;
      // The handler and the polling body run on different threads, so the vector is touched only
      // under the lock.
      std::lock_guard lock(mu);
      loads.push_back(e.focused);
    }));
    auto count = [&] {
      std::lock_guard lock(mu);
      return loads.size();
    };
    ASSERT_TRUE(fw::navigate_webview(w, *base::Url::parse("data:text/html,<p>one</p>")));
    ASSERT_TRUE(wait_until([&] { return count() == 1; }, 10s));
    // The second window takes the focus away, so the next load in the first one must be reported
    // as unfocused.
    auto other = build(app, "other", [](fw::WebviewWindowBuilder& b) { b.inner_size(200, 100).position(400, 0); });
    Window other_id = x.xid(other);
    ASSERT_TRUE(wait_until([&] { return x.focused_toplevel() == other_id; }, 10s));
    ASSERT_TRUE(fw::navigate_webview(w, *base::Url::parse("data:text/html,<p>two</p>")));
    ASSERT_TRUE(wait_until([&] { return count() == 2; }, 10s));
    std::lock_guard lock(mu);
    EXPECT_EQ(loads, (std::vector<bool>{true, false}));
  });
}

// With the engine's compositing off, a new view is not painted before its
// first page has loaded (asked to, the engine would hold the main thread until
// the web process paints), yet each page is painted: one that loads, and one
// whose load never ends (an image from a server that never answers) soon after
// it is committed. With compositing on, the same pages paint as they always did.
TEST(LinuxBackend, ANewViewIsPaintedOnceItsPageLoadsOrSoonAfterAStalledOneIsCommitted) {
  SilentServer silent;
  const std::string green = "data:text/html,<body style=margin:0;background:rgb(0,200,0)>";
  const std::string stalled =
      green + "<img src=http://127.0.0.1:" + std::to_string(silent.port()) + "/never.png>";
  for (const bool compositing : {true, false}) {
    for (const auto& [page, completes] : {std::pair{green, true}, std::pair{stalled, false}}) {
      SCOPED_TRACE(std::string(compositing ? "compositing on, " : "compositing off, ") +
                   (completes ? "a page that loads" : "a page that never ends loading"));
      // The environment is changed in the parent before the fork, so the child's engine starts
      // with the setting; changing it in a running child could come too late.
      if (compositing) ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
      else ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
      run_scenario([page, completes](const fw::AppHandle& app) {
        XView x;
        auto w = build(app, "painted", [](fw::WebviewWindowBuilder& b) { b.inner_size(300, 200).position(0, 0); }, page);
        Window id = x.xid(w);
        ASSERT_TRUE(wait_until([&] { return x.viewable(id); }, 10s));
        Rgb shown;
        // The point is the centre of the 300 x 200 window, on the page's green background. The
        // colour is compared with a tolerance, and the last one seen is kept for the failure
        // message.
        EXPECT_TRUE(wait_until(
            [&] {
              shown = x.pixel(id, 150, 100);
              return near(shown, Rgb{0, 200, 0});
            },
            10s))
            << "the page was never painted; the window shows " << to_string(shown);
        // Read after the paint was seen: a state short of complete shows that the stalled page was
        // painted while its image was still awaited.
        const std::string state = eval(w, "document.readyState");
        if (completes) EXPECT_EQ(state, "\"complete\"");
        else EXPECT_NE(state, "\"complete\"") << "the stalled page was painted only once its load was given up";
      });
    }
  }
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
}

TEST(LinuxBackend, ScriptsAnswerWithJsonAndWebMessagesArriveAsSent) {
  TempHome site_home;
  std::string error;
  auto site = DemoSite::start(site_home, "", &error);
  ASSERT_TRUE(site) << error;
  std::string page = site->origin() + "/desktop-radio";
  run_scenario([page](const fw::AppHandle& app) {
    auto w = build(
        app, "page",
        [](fw::WebviewWindowBuilder& b) {
          // Records the bridge's type at the moment the script runs. Asking later could not tell
          // whether the bridge was there before the script or came after it.
          b.initialization_script("window.__INIT__ = typeof window.__TESSARYN_BRIDGE__;");
        },
        page);
    // The path is checked along with the state, because the blank document a view starts with can
    // be complete as well.
    ASSERT_TRUE(wait_until(
        [&] { return eval(w, "location.pathname + ' ' + document.readyState") == "\"/desktop-radio complete\""; },
        15s));
    EXPECT_EQ(eval(w, "window.__INIT__"), "\"object\"") << "the window's script runs after the bridge";
    // Both sides are parsed before the comparison, so spacing in the answer does not matter.
    EXPECT_EQ(nlohmann::json::parse(eval(w, "({a: [1, 'x'], b: null})"), nullptr, false),
              nlohmann::json::parse(R"({"a":[1,"x"],"b":null})"));
    // An undefined value and a thrown error both come back as "null", so a caller cannot tell
    // either from a script that returned null.
    EXPECT_EQ(eval(w, "undefined"), "null");
    EXPECT_EQ(eval(w, "throw new Error('no')"), "null");

    ASSERT_TRUE(fw::eval_script(w, "window.got = []; chrome.webview.addEventListener('message', e => got.push(e.data));"));
    // Quotes, a backslash and a closing script tag would each damage a message pasted unescaped
    // into script text, so they show that it arrives unchanged.
    const std::string text = "tessaryn-ptt-down \"quoted\" \\ </script>";
    ASSERT_TRUE(fw::post_web_message(w, text));
    EXPECT_TRUE(wait_until([&] { return eval(w, "got.length") == "1"; }, 5s));
    EXPECT_EQ(eval(w, "got[0]"), nlohmann::json(text).dump());
  }, {site->server_pid()});
}

// The calls the page made and the test holds unanswered.
struct HeldCalls {
  // Guards `calls`, which the framework fills through hold while the scenario's worker counts and
  // answers.
  std::mutex mu;
  std::vector<fw::Invoke> calls;
  static HeldCalls& get() {
    static HeldCalls held;
    return held;
  }
  // Keeps the call without answering it, so the page's promise stays pending until answer is given
  // its index. The static instance is needed because this is passed as a plain function with no
  // object.
  static bool hold(fw::Invoke& call) {
    std::lock_guard lock(get().mu);
    get().calls.push_back(std::move(call));
    return true;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  // Indexes follow arrival and stay valid, since an answered call is kept. An index not yet held
  // throws, so callers wait for count first.
  void answer(std::size_t index, const std::string& value) {
    std::lock_guard lock(mu);
    fw::resolve_invoke(calls.at(index), nlohmann::ordered_json(value));
  }
};

// A call waiting for its answer when the web process dies is failed then;
// its answer given later goes nowhere, and the page shown again calls and is
// answered as before.
TEST(LinuxBackend, ACallInFlightWhenTheWebProcessDiesIsFailedAndItsLateAnswerDropped) {
  TempHome site_home;
  std::string error;
  auto site = DemoSite::start(site_home, "", &error);
  ASSERT_TRUE(site) << error;
  std::string page = site->origin() + "/desktop-radio";
  const auto log = site_home.root() / "stderr.txt";
  run_scenario(
      [page, log](const fw::AppHandle& app) {
        auto w = build(app, "page", [](fw::WebviewWindowBuilder&) {}, page);
        // The string at the end is the script's value, so eval returns at once and does not depend
        // on the promise, whose outcome lands in window.answer.
        const std::string call =
            "window.__TESSARYN_BRIDGE__.invoke('hold', {}).then(v => window.answer = v, e => window.answer = 'error');"
            " 'called'";
        const std::string ready = "document.readyState + ' ' + typeof window.__TESSARYN_BRIDGE__";
        ASSERT_TRUE(wait_until([&] { return eval(w, ready) == "\"complete object\""; }, 15s)) << eval(w, ready);
        ASSERT_EQ(eval(w, call), "\"called\"");
        ASSERT_TRUE(wait_until([] { return HeldCalls::get().count() == 1; }, 5s));

        // What the backend writes goes to a file while the process dies.
        std::fflush(stderr);
        // The swap is made on descriptor 2 itself, so it catches output however it is written, and
        // the duplicate is kept to restore it. The flush before it sends text already buffered to
        // the old target.
        const int saved = ::dup(2);
        const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 2);
        const auto web = web_processes_under(::getpid());
        // Exactly one is expected because the case has a single window; killing it must leave the
        // application's own process running.
        ASSERT_EQ(web.size(), 1u);
        ::kill(web.front(), SIGKILL);
        const bool said = wait_until(
            [&] {
              return read_file(log).find("[tessaryn-desktop] the web process crashed: reloading 1 window, 1 bridge "
                                         "call in flight failed\n") != std::string::npos;
            },
            10s);
        // Pushes out what is still buffered while descriptor 2 points at the file; after the
        // restore it would go to the old target instead.
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        ::close(file);
        EXPECT_TRUE(said) << read_file(log);

        // Nothing here asks for a reload: the backend has to bring the page and its bridge back by
        // itself.
        ASSERT_TRUE(wait_until([&] { return eval(w, ready) == "\"complete object\""; }, 10s)) << eval(w, ready);
        // Answers the call of the dead page before the new page makes its own. If this answer
        // leaked through, window.answer could hold "late" where "fresh" is expected.
        HeldCalls::get().answer(0, "late");
        ASSERT_EQ(eval(w, call), "\"called\"");
        ASSERT_TRUE(wait_until([] { return HeldCalls::get().count() == 2; }, 5s));
        HeldCalls::get().answer(1, "fresh");
        EXPECT_TRUE(wait_until([&] { return eval(w, "window.answer") == "\"fresh\""; }, 5s)) << eval(w, "window.answer");
      },
      {site->server_pid()}, HeldCalls::hold);
}

TEST(LinuxBackend, ACloseHandlerMayDestroyItsWindowAtOnce) {
  run_scenario([](const fw::AppHandle& app) {
    auto w = build(app, "closing", [](fw::WebviewWindowBuilder& b) { b.inner_size(200, 100); });
    std::atomic<int> closes = 0, destroyed = 0;
    // The window handle is captured by value, so the handler's copy stays usable while it destroys
    // the window it belongs to.
    ASSERT_TRUE(fw::on_window_event(w, [w, &closes, &destroyed](const fw::WindowEvent& e) {
      if (e.kind == fw::WindowEventKind::CloseRequested) {
        ++closes;
        (void)fw::send_window_message(w, fw::destroy_window());  // on the main thread: at once
      }
      if (e.kind == fw::WindowEventKind::Destroyed) ++destroyed;
    }));
    XView x;
    Window id = x.xid(w);
    ASSERT_TRUE(wait_until([&] { return x.viewable(id); }, 10s));
    e2e::Display display;
    ASSERT_TRUE(display.request_close(id));
    EXPECT_TRUE(wait_until([&] { return destroyed == 1; }, 5s));
    // One request only: destroying the window inside the handler must not raise a second one.
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(fw::get_webview_window(app, "closing"));
    // The loop goes on: another window still answers.
    auto other = build(app, "other", [](fw::WebviewWindowBuilder&) {});
    EXPECT_NE(eval(other, "1 + 1"), "<no answer>");
  });
}

TEST(LinuxBackend, MessageBoxIsModalUntilClosed) {
  run_scenario([](const fw::AppHandle&) {
    std::atomic<bool> returned = false;
    // The call blocks until the box is closed, so it gets a thread of its own and the worker stays
    // free to look at the box and close it.
    std::thread caller([&] {
      fw::message_box("Tessaryn failed to start: no display", "Tessaryn box", fw::kMbIconError);
      returned = true;
    });
    e2e::Display display;
    std::vector<unsigned long> boxes;
    EXPECT_TRUE(wait_until([&] { return (boxes = display.windows_titled("Tessaryn box")).size() == 1; }, 10s));
    // Gives a box that does not wait time to return, so that the check below would notice it.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned) << "the box did not wait for the user";
    XView x;
    if (!boxes.empty()) {
      EXPECT_FALSE(x.has_state(boxes.front(), "_NET_WM_STATE_ABOVE")) << "the box is not kept on top";
      display.request_close(boxes.front());
    }
    EXPECT_TRUE(wait_until([&] { return returned.load(); }, 5s));
    // Joining a caller that is still blocked would hang the case, and destroying a joinable thread
    // ends the process, so a stuck one is detached.
    if (returned) {
      caller.join();
    } else {
      caller.detach();
    }
  });
}

TEST(LinuxBackend, PrimaryMonitorIsReadableFromAnyThread) {
  run_scenario([](const fw::AppHandle& app) {
    // Runs on the scenario's worker, not on the loop's thread, which is the point of the case.
    auto monitor = fw::primary_monitor(app);
    // Two levels are checked: the query may fail, or it may succeed and find no primary monitor.
    ASSERT_TRUE(monitor && *monitor);
    EXPECT_EQ((*monitor)->size.width, 1600u);
    EXPECT_EQ((*monitor)->size.height, 1000u);
    EXPECT_EQ((*monitor)->position.x, 0);
    EXPECT_EQ((*monitor)->scale_factor, 1.0);
    EXPECT_GT((*monitor)->work_area_size.width, 0u);
  });
}

// A primary monitor that is not at the desktop origin, and a desktop font
// DPI of 144: the monitor is read with its origin and a scale of 1.5, and
// logical sizes and places become 1.5 times as many pixels on the screen,
// while the page still measures them in logical pixels.
TEST(LinuxBackend, PrimaryMonitorOriginAndTheDesktopsFontDpiAreRead) {
  // Changes the X server's state from the parent, before the fork, so the child's backend finds it
  // at start-up. The object stays alive until the scenario is over.
  X11Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  ASSERT_TRUE(desktop.set_primary_monitor(800, 0, 800, 1000)) << "the X server has no RandR 1.5 monitors";
  ASSERT_TRUE(desktop.set_resources("Xft.dpi:\t144\n"));
  run_scenario([](const fw::AppHandle& app) {
    auto monitor = fw::primary_monitor(app);
    ASSERT_TRUE(monitor && *monitor);
    EXPECT_EQ((*monitor)->position.x, 800);
    EXPECT_EQ((*monitor)->position.y, 0);
    EXPECT_EQ((*monitor)->size.width, 800u);
    EXPECT_EQ((*monitor)->size.height, 1000u);
    // The scale is the font DPI over the standard 96: 144 / 96 = 1.5.
    EXPECT_DOUBLE_EQ((*monitor)->scale_factor, 1.5);

    XView x;
    auto w = build(app, "scaled", [](fw::WebviewWindowBuilder& b) {
      b.inner_size(200, 100).position(600, 40).resizable(false).decorations(false);
    });
    Window id = x.xid(w);
    ASSERT_TRUE(wait_until([&] { return x.viewable(id); }, 10s));
    EXPECT_TRUE(wait_until([&] { return x.size(id) == std::pair(300, 150); }, 5s))
        << x.size(id).first << "x" << x.size(id).second;
    auto a = x.attributes(id);
    // The position is scaled from the desktop's origin, not the monitor's: 600 x 1.5 = 900 and 40
    // x 1.5 = 60, with nothing added for the monitor starting at 800.
    EXPECT_EQ(std::pair(a.x, a.y), std::pair(900, 60));
    EXPECT_TRUE(wait_until([&] { return eval(w, "window.innerWidth") == "200"; }, 10s)) << eval(w, "window.innerWidth");
    ASSERT_TRUE(fw::send_window_message(w, fw::set_window_position(fw::LogicalPosition{540, 100})));
    // 540 x 1.5 = 810 and 100 x 1.5 = 150, so a later move is scaled like the position given at
    // the build.
    EXPECT_TRUE(wait_until([&] { a = x.attributes(id); return std::pair(a.x, a.y) == std::pair(810, 150); }, 5s));
  });
}

// A wake-up still waiting in the loop when its backend is destroyed finds
// nothing to run: the loop's idle holds a token, not the backend.
TEST(LinuxBackend, AWakeUpThatOutlivesItsBackendRunsNothing) {
  // Forks directly, without run_scenario, because the case needs to destroy the backend itself and
  // outlive it, which a running application does not allow.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    fw::begin_process({});
    static std::atomic<int> drains{0};
    auto backend = fw::make_backend();
    if (!backend->init()) std::_Exit(2);
    fw::LoopHooks hooks;
    // Quits as soon as the loop is ready, so run_loop returns and the backend can be destroyed
    // with a wake-up pending.
    hooks.ready = [&backend] { backend->quit(0); };
    hooks.drain = [] { ++drains; };
    (void)backend->run_loop(std::move(hooks));
    // Drains made while the loop ran are legitimate, so the count is taken after it and only a
    // later increase is a failure.
    const int before = drains.load();
    backend->wake();
    backend.reset();
    // Runs what is left in GLib's default context without blocking and stops when nothing was
    // dispatched. The limit of 100 keeps a source that is always ready from holding the child
    // here.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    // The exit codes tell the outcomes apart: 0 when nothing ran, 1 when a drain ran after the
    // backend had gone, and 2 above when it could not start.
    std::_Exit(drains.load() == before ? 0 : 1);
  }
  Child child = Child::adopt(pid);
  EXPECT_EQ(child.wait_exit(30s), 0) << "the loop ran a wake-up of a backend that had gone";
}

}  // namespace
}  // namespace tessaryn::e2e
