// Push-to-talk on the real program under Xvfb: keys and mouse buttons sent
// to the X server reach the main page (the demo site's control page) as its
// web messages, under other clients' grabs and on other keyboard layouts.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/control_page_test.h"
#include "e2e/harness.h"
#include "e2e/x11_desktop.h"
#include "e2e/x11_input.h"
#include "e2e/x11_probe.h"

namespace tessaryn::e2e {
namespace {

constexpr const char* kDown = "tessaryn-ptt-down";
constexpr const char* kUp = "tessaryn-ptt-up";
constexpr const char* kStart = "mdt-radio-ptt-start";
constexpr const char* kStop = "mdt-radio-ptt-stop";
using Messages = std::vector<std::string>;

class InputE2E : public ControlPageTest<> {
 protected:
  // The demo site and the program, its main window on the control page, and
  // another client's window in front (push-to-talk acts only while the main
  // window is not).
  void start() {
    ASSERT_TRUE(input_.ok() && other_.ok());
    ASSERT_NO_FATAL_FAILURE(ControlPageTest::start());
    // The shell binds the key it reads from page storage (or its default)
    // once at start; the tests' own bindings come after.
    ASSERT_TRUE(wait_until([&] { return output().find("unfocused PTT synced for") != std::string::npos; }, 10s))
        << output();
    other_.focus();
  }

  // Binds push-to-talk through the page's control.
  void bind(const std::string& key) {
    auto done = site_->run({{"set", {{"ptt-key", key}}}, {"click", "sync_radio_ptt_key"}}, 10s);
    ASSERT_TRUE(done && (*done)["ok"] == true) << key << "; site log:\n" << site_->dump();
    auto call = site_->call_of((*done)["index"].get<int>(), 2s);
    ASSERT_TRUE(call && (*call)["ok"] == true) << key << ": " << (call ? call->dump() : "no answer");
  }

  // The push-to-talk web messages the main page has had (with `events`, its
  // DOM events too, by name), in the order it had them (its reports may
  // reach the site in another).
  Messages ptt_messages(bool events = false) const {
    std::map<int, std::string> by_order;
    for (const auto& e : site_->entries()) {
      if (!e.contains("report")) continue;
      const auto& r = e["report"];
      const std::string kind = r.value("kind", "");
      if (kind == "web-message" && r.value("data", "").starts_with("tessaryn-ptt-"))
        by_order.emplace(r.value("n", 0), r.value("data", ""));
      else if (events && kind == "dom-event")
        by_order.emplace(r.value("n", 0), r.value("name", ""));
    }
    Messages got;
    for (auto& [n, data] : by_order) got.push_back(std::move(data));
    return got;
  }

  // What `act` brings to the main page: the messages (and events) once
  // `expected` of them have come, and a little longer for any that would come
  // twice.
  Messages messages_of(const std::function<void()>& act, std::size_t expected, bool events = false) {
    const std::size_t before = ptt_messages(events).size();
    act();
    wait_until([&] { return ptt_messages(events).size() >= before + expected; }, 5s);
    wait_until([] { return false; }, 500ms);
    const Messages all = ptt_messages(events);
    return Messages(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
  }

  // The program's main window on the display.
  void find_main_window(unsigned long* main) {
    Display display;
    ASSERT_TRUE(display.ok());
    std::vector<unsigned long> found;
    ASSERT_TRUE(wait_until([&] { return (found = display.windows_titled("Tessaryn MDT")).size() == 1; }, 10s));
    *main = found.front();
  }

  FakeInput input_;
  // Away from the main window, so that a click on it is a click on this client.
  OtherClient other_{"another program", 1350, 850, 200, 100};
};

TEST_F(InputE2E, EachPushToTalkEdgeReachesTheMainPageUnderGrabsAndClicks) {
  start();
  const auto key = [&] { input_.tap("FK09"); };
  const auto button = [&] {
    input_.button(8, true);
    input_.button(8, false);
  };
  // A key press and release: one message each. A mouse click reaches the
  // low-level hook and raw input; the press posts once, each path posts its
  // own release.
  const Messages key_edges = {kDown, kUp}, click_edges = {kDown, kUp, kUp};
  struct Binding {
    const char* name;
    std::function<void()> press_and_release;
    Messages edges;
  };
  for (const Binding& b : {Binding{"f9", key, key_edges}, Binding{"mouse4", button, click_edges}}) {
    SCOPED_TRACE(b.name);
    bind(b.name);
    ASSERT_TRUE(other_.grab_keyboard());
    EXPECT_EQ(messages_of(b.press_and_release, b.edges.size()), b.edges) << "under another client's keyboard grab";
    other_.ungrab();
    ASSERT_TRUE(other_.grab_pointer());
    EXPECT_EQ(messages_of(b.press_and_release, b.edges.size()), b.edges) << "under another client's pointer grab";
    other_.ungrab();
    other_.had_release();
    input_.move_to(1450, 900);
    EXPECT_EQ(messages_of(b.press_and_release, b.edges.size()), b.edges)
        << "over another client's window that takes clicks";
    input_.move_to(1000, 10);
  }
  EXPECT_TRUE(other_.had_release()) << "the clicks went to the other client's window";
}

TEST_F(InputE2E, PushToTalkKeysByPlaceOnFrenchAndRussianLayoutsAndTheKeypad) {
  start();
  const Messages edges = {kDown, kUp};
  // Each binding's key, after a tap on the key that must not fire it.
  struct Case {
    const char* layout;
    const char* name;
    const char* not_it;
    const char* key;
  };
  const Case cases[] = {
      {"fr", "1", "AE02", "AE01"},   // the digit row's 1 ("&" unshifted)
      {"fr", "q", "AD01", "AC01"},   // the key labelled Q, not the one in the US Q place
      {"ru", "1", "AE02", "AE01"},
      {"ru", "q", "AC01", "AD01"},   // no Latin letters: the US Q place
      {"us", "end", "KP2", "KP1"},   // Num Lock off: the keypad's 1 is End
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " \"" + c.name + "\"");
    ASSERT_TRUE(set_keyboard_layout(c.layout));
    bind(c.name);
    EXPECT_EQ(messages_of([&] { input_.tap(c.not_it); input_.tap(c.key); }, edges.size()), edges);
  }
}

// Each edge gives the main page its web message, the event the page's shell
// script makes of it, then the event the program sends every page, in order.
TEST_F(InputE2E, EachEdgeGivesTheMainPageItsMessageAndBothEventsInOrder) {
  start();
  bind("f9");
  EXPECT_EQ(messages_of([&] { input_.tap("FK09"); }, 6, true), (Messages{kStart, kDown, kStart, kStop, kUp, kStop}));
}

// A key pressed while another program is in front and released over the main
// window ends its press there; the next press elsewhere starts a new one.
TEST_F(InputE2E, AReleaseOverTheMainWindowEndsThePress) {
  start();
  X11Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  unsigned long main = 0;
  ASSERT_NO_FATAL_FAILURE(find_main_window(&main));
  bind("f9");
  const unsigned int f9 = input_.keycode("FK09");
  EXPECT_EQ(messages_of([&] { input_.key(f9, true); }, 1), Messages{kDown}) << "pressed with another program in front";
  ASSERT_TRUE(desktop.focus(main));
  EXPECT_EQ(messages_of([&] { input_.key(f9, false); }, 1), Messages{kUp}) << "released over the main window";
  other_.focus();
  EXPECT_EQ(messages_of([&] { input_.tap("FK09"); }, 2), (Messages{kDown, kUp})) << "the next press elsewhere";
}

// The page's is_roblox_foreground follows the foreground window and its
// title as each changes: focus, a new title, a window manager's active window.
TEST_F(InputE2E, RobloxForegroundFollowsFocusTitlesAndTheActiveWindow) {
  start();
  X11Desktop desktop;
  ASSERT_TRUE(desktop.ok());
  unsigned long main = 0;
  ASSERT_NO_FATAL_FAILURE(find_main_window(&main));
  struct Step {
    const char* what;
    std::function<void()> act;
    bool roblox;
  };
  const Step steps[] = {
      {"another program in front", [&] { other_.set_title("Notes"), other_.focus(); }, false},
      {"it is retitled", [&] { other_.set_title("Roblox"); }, true},
      {"and retitled again", [&] { other_.set_title("Untitled - Notes"); }, false},
      {"the name in capitals within the title", [&] { other_.set_title("the ROBLOX player"); }, true},
      {"the main window focused", [&] { desktop.focus(main); }, false},
      {"the other program focused again", [&] { other_.focus(); }, true},
      {"a window manager names the main window active", [&] { desktop.set_active_window(main); }, false},
      {"it names the other program", [&] { desktop.set_active_window(other_.window()); }, true},
      {"it names none", [&] { desktop.set_active_window(0); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    auto done = site_->run({{"click", "is_roblox_foreground"}}, 10s);
    ASSERT_TRUE(done && (*done)["ok"] == true) << site_->dump();
    auto call = site_->call_of((*done)["index"].get<int>(), 5s);
    ASSERT_TRUE(call && (*call)["ok"] == true) << (call ? call->dump() : "no answer");
    EXPECT_EQ((*call)["value"], step.roblox);
  }
}

}  // namespace
}  // namespace tessaryn::e2e
