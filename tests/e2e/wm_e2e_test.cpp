// The overlays and HUD strips of the real program under real window managers,
// over a fullscreen game that holds the focus (the stand-in game of this
// folder), checked from outside: each window is seen above the game on the
// screen, where it belongs and without a frame; the game stays fullscreen;
// the focus stays with the game or moves to the window as that window's rules
// say; clicks on a click-through strip reach the game. One process per window
// manager and case, each on its own display.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/control_page_test.h"
#include "e2e/harness.h"
#include "e2e/overlay_looks.h"
#include "e2e/window_manager.h"
#include "e2e/x11_input.h"
#include "e2e/x11_probe.h"

namespace tessaryn::e2e {
namespace {

using nlohmann::json;

constexpr auto kSettleTimeout = 5s;
// How long a window that must not take the focus is watched after it is shown.
constexpr auto kFocusWatch = 1500ms;
// How long a window manager may take to act on a request it was sent.
constexpr auto kWindowManagerSettle = 1s;
constexpr Rgb kGameColour{0x20, 0xC0, 0x40};
constexpr const char* kGameTitle = "Roblox";

// The stand-in game, its log of presses and focus changes.
class Game {
 public:
  static std::optional<Game> start(const TempHome& home, Display& display, std::string* error) {
    Game game;
    game.log_ = home.root() / "game.out";
    auto child = Child::start({TESSARYN_E2E_STAND_IN_GAME, "20C040"}, {}, game.log_, error);
    if (!child) return std::nullopt;
    game.child_ = std::move(*child);
    auto window = display.window_titled(kGameTitle, 10s);
    if (!window) {
      if (error) *error = "the stand-in game never mapped its window:\n" + read_file(game.log_);
      return std::nullopt;
    }
    game.window_ = *window;
    return game;
  }

  unsigned long window() const { return window_; }
  std::string log() const { return read_file(log_); }
  // How many times the game has lost and gained the focus so far.
  std::size_t focus_outs() const { return count("focus out\n"); }
  std::size_t focus_ins() const { return count("focus in\n"); }
  // How many presses of the key with this keycode have reached the game.
  std::size_t key_presses(unsigned int keycode) const { return count("key " + std::to_string(keycode) + "\n"); }
  bool pressed_at(int x, int y) const { return count("press 1 " + std::to_string(x) + " " + std::to_string(y) + "\n") > 0; }
  void kill() { child_.stop(); }

 private:
  std::size_t count(const std::string& line) const {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  Child child_;
  std::filesystem::path log_;
  unsigned long window_ = 0;
};

// One click on the control page; `then` is what happens before the next.
struct Step {
  enum class Then { Nothing, GameTakesTheFocusBack, WindowGone };
  std::string control;
  json set = json::object();
  Then then = Then::Nothing;
};

// A window opened by `steps` over the game; what it must look like, whether
// it takes the focus.
struct Case {
  const char* name;
  std::vector<Step> steps;
  Look look;
  bool takes_focus;
};

const std::vector<Case>& cases() {
  using Then = Step::Then;
  static const std::vector<Case> all = {
      {"MdtDevice", {{"toggle_mdt_device_overlay"}}, kMdtDevice, true},
      {"MiniMdt", {{"toggle_mini_mdt_overlay"}}, kMiniMdt, true},
      {"Radio", {{"toggle_radio_overlay"}}, kRadio, true},
      {"Phone", {{"ensure_phone_overlay", {{"phone-focus", ""}}}}, kPhone, false},
      // Built focused, hidden, shown again without the focus.
      {"PhoneShownAgainUnfocused",
       {{"toggle_phone_overlay", {}, Then::GameTakesTheFocusBack},
        {"hide_phone_overlay", {}, Then::WindowGone},
        {"ensure_phone_overlay", {{"phone-focus", ""}}}},
       kPhone, false},
      {"Gps", {{"ensure_gps_hud_overlay"}}, kGps, false},
      {"Location", {{"ensure_location_hud_overlay"}}, kLocation, false},
      {"Signal", {{"ensure_signal_hud_overlay"}}, kSignal, false},
      {"Bodycam", {{"ensure_bodycam_hud_overlay"}}, kBodycam, false},
      // The dispatch strip lets clicks through from its second call on.
      {"Dispatch", {{"ensure_dispatch_hud_overlay"}, {"ensure_dispatch_hud_overlay"}}, kDispatch, false},
      {"RadioPresence", {{"ensure_radio_presence_hud_overlay"}}, kRadioPresence, false},
  };
  return all;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

using Param = std::tuple<WindowManagerProgram, Case>;

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  std::string wm = std::get<0>(info.param).name;
  for (char& c : wm) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return wm + "_" + std::get<1>(info.param).name;
}

bool about(int got, double want) { return std::fabs(got - want) < 1.0; }

std::string text(const ScreenRect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
         std::to_string(r.y);
}

std::string text(const Look& look) {
  std::ostringstream out;
  out << look.width << "x" << look.height << "+" << look.x << "+" << look.y;
  return out.str();
}

bool placed(const ScreenRect& r, const Look& look) {
  return about(r.x, look.x) && about(r.y, look.y) && about(r.width, look.width) && about(r.height, look.height);
}

// The program with its control page and the game in front, under one window
// manager.
template <class P>
class WindowManagerTest : public ControlPageTest<::testing::TestWithParam<P>> {
 protected:
  using ControlPageTest<::testing::TestWithParam<P>>::home_;
  using ControlPageTest<::testing::TestWithParam<P>>::site_;
  using ControlPageTest<::testing::TestWithParam<P>>::start;
  using ControlPageTest<::testing::TestWithParam<P>>::output;
  using ControlPageTest<::testing::TestWithParam<P>>::shell;

  const WindowManagerProgram& wm_program() const { return std::get<0>(this->GetParam()); }

  // The program ends first, then the game and the window manager, so that
  // the clean-up finds no child of the case left but the web engine's.
  void TearDown() override {
    this->shells_.clear();
    game_.reset();
    wm_.reset();
    ControlPageTest<::testing::TestWithParam<P>>::TearDown();
  }

  void start_all() {
    ASSERT_TRUE(display_.ok());
    std::string error;
    auto wm = WindowManager::start(wm_program(), home_, &error);
    ASSERT_TRUE(wm) << error;
    wm_ = std::move(*wm);
    // The pointer rests where no window of the program will be.
    ASSERT_TRUE(input_.ok());
    input_.move_to(kScreenWidth - 4, kScreenHeight - 4);
    ASSERT_NO_FATAL_FAILURE(start());
    auto game = Game::start(home_, display_, &error);
    ASSERT_TRUE(game) << error;
    game_ = std::move(*game);
    ASSERT_TRUE(wait_until([&] { return game_in_front(); }, 10s))
        << "the game never held the focus fullscreen: " << game_state() << "\ngame log:\n"
        << game_->log();
    // The game takes the focus itself and asks the window manager for it too;
    // a window manager that answers the request late would otherwise move the
    // focus back to the game after the program's first window took it.
    std::this_thread::sleep_for(kWindowManagerSettle);
    ASSERT_TRUE(wait_until([&] { return game_in_front(); }, 10s)) << game_state();
  }

  // The game fullscreen over the whole screen, focused and active.
  bool game_fullscreen() {
    auto hints = display_.hints(game_->window());
    auto frame = display_.geometry(game_->window());
    return hints && frame && hints->has_state("_NET_WM_STATE_FULLSCREEN") && frame->x == 0 && frame->y == 0 &&
           frame->width == kScreenWidth && frame->height == kScreenHeight;
  }
  bool game_focused() {
    return display_.inside(display_.input_focus(), game_->window()) && display_.active_window() == game_->window();
  }
  bool game_in_front() { return game_fullscreen() && game_focused(); }

  std::string focus_state() {
    std::ostringstream out;
    out << "focus 0x" << std::hex << display_.input_focus() << ", active 0x" << display_.active_window().value_or(0)
        << ", game 0x" << game_->window();
    return out.str();
  }
  std::string game_state() {
    std::ostringstream out;
    if (auto frame = display_.geometry(game_->window())) out << text(*frame);
    out << " state [";
    if (auto hints = display_.hints(game_->window())) {
      for (const auto& s : hints->state) out << " " << s;
    }
    out << " ] " << focus_state();
    return out.str();
  }

  void click(const Step& step) {
    std::optional<json> done = site_->run({{"set", step.set}, {"click", step.control}}, 10s);
    ASSERT_TRUE(done) << step.control << " was not run; site log:\n" << site_->dump();
    ASSERT_EQ((*done)["ok"], true) << *done;
    const int index = (*done)["index"].get<int>();
    std::optional<json> call = site_->call_of(index, 5s);
    ASSERT_TRUE(call && (*call)["ok"] == true) << step.control << ": " << (call ? call->dump() : "no answer");
  }

  std::optional<unsigned long> find(const char* title) { return display_.window_titled(title, kSettleTimeout); }

  // One named check: reported as a line in the output (for the tables people
  // keep across window managers) and as a failure when it fails.
  void check(const std::string& name, bool ok, const std::string& detail = {}) {
    std::printf("[wm-check] %s %s %s\n", wm_program().name.c_str(), name.c_str(), ok ? "pass" : "FAIL");
    std::fflush(stdout);
    if (!ok) ADD_FAILURE() << name << " under " << wm_program().name << ": " << detail;
  }

  // The marker the window's page paints, seen on the screen inside the window.
  void check_visible(const Look& look, const ScreenRect& r) {
    std::string error;
    std::optional<Screenshot> shot;
    // The marker spans 40..200 of the page, cut by the window's edges.
    const int far_x = std::min(195, r.width - 5), far_y = std::min(195, r.height - 5);
    const bool seen = wait_until(
        [&] {
          shot = Screenshot::take((home_.root() / "screen.png").string(), &error);
          return shot && near(shot->at(r.x + 45, r.y + 45), kMarker) && near(shot->at(r.x + far_x, r.y + far_y), kMarker);
        },
        10s);
    if (!shot) {
      check("visible", false, error);
      return;
    }
    check("visible", seen,
          std::string("\"") + look.title + "\" is not seen above the game: at its marker " +
              to_string(shot->at(r.x + 45, r.y + 45)) + (near(shot->at(r.x + 45, r.y + 45), kGameColour) ? " (the game)" : ""));
  }

  void check_click_through(const Look& look) {
    const int x = static_cast<int>(look.x + look.width / 2), y = static_cast<int>(look.y + look.height / 2);
    input_.move_to(x, y);
    input_.button(1, true);
    input_.button(1, false);
    const bool reached = wait_until([&] { return game_->pressed_at(x, y); }, 3s);
    input_.move_to(kScreenWidth - 4, kScreenHeight - 4);
    check("click-through", reached,
          "a click at " + std::to_string(x) + "," + std::to_string(y) + " never reached the game; game log:\n" +
              game_->log());
  }

  Display display_;
  FakeInput input_;
  std::optional<WindowManager> wm_;
  std::optional<Game> game_;
};

class WmOverlayE2E : public WindowManagerTest<Param> {};

TEST_P(WmOverlayE2E, ShownAboveTheFullscreenGame) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  const Case& c = std::get<1>(GetParam());
  const Look& look = c.look;
  std::size_t outs_before = 0;
  for (const Step& step : c.steps) {
    SCOPED_TRACE(step.control);
    outs_before = game_->focus_outs();
    ASSERT_NO_FATAL_FAILURE(click(step));
    if (step.then == Step::Then::GameTakesTheFocusBack) {
      ASSERT_TRUE(find(look.title)) << "\"" << look.title << "\" never showed";
      ASSERT_TRUE(wait_until([&] { return !game_focused(); }, kSettleTimeout)) << focus_state();
      display_.activate(game_->window());
      ASSERT_TRUE(wait_until([&] { return game_in_front(); }, kSettleTimeout)) << game_state();
    } else if (step.then == Step::Then::WindowGone) {
      ASSERT_TRUE(wait_until([&] { return display_.windows_titled(look.title).empty(); }, kSettleTimeout))
          << "\"" << look.title << "\" is still on screen";
    }
  }

  auto window = find(look.title);
  if (!window) {
    check("visible", false, "no one viewable window titled \"" + std::string(look.title) + "\"; program output:\n" +
                               output());
    return;
  }
  std::optional<ScreenRect> r;
  const bool in_place = wait_until([&] { return (r = display_.geometry(*window)) && placed(*r, look); }, kSettleTimeout);
  ASSERT_TRUE(r) << "\"" << look.title << "\" went away";
  check("place", in_place, "\"" + std::string(look.title) + "\" is at " + text(*r) + ", wanted " + text(look));

  auto frame = display_.frame_geometry(*window);
  auto extents = display_.frame_extents(*window);
  const bool no_extents = !extents || std::all_of(extents->begin(), extents->end(), [](long e) { return e == 0; });
  check("undecorated", frame && frame->x == r->x && frame->y == r->y && frame->width == r->width &&
                           frame->height == r->height && no_extents,
        "its frame is " + (frame ? text(*frame) : std::string("gone")) + " around " + text(*r) +
            (no_extents ? "" : ", with frame extents"));

  if (c.takes_focus) {
    const bool focused = wait_until(
        // A window manager cannot name a window it does not manage active.
        [&] {
          return display_.inside(display_.input_focus(), *window) &&
                 (display_.active_window() == *window || display_.unmanaged(*window));
        },
        kSettleTimeout);
    check("focus", focused, "\"" + std::string(look.title) + "\" (0x" + [&] {
      std::ostringstream hex;
      hex << std::hex << *window;
      return hex.str();
    }() + ") should have the focus: " + focus_state());
  } else {
    std::this_thread::sleep_for(kFocusWatch);
    check("focus", game_focused() && game_->focus_outs() == outs_before,
          "the game lost the focus: " + focus_state() + "; game log:\n" + game_->log());
  }
  // A focused overlay can take the game out of fullscreen after a while.
  std::this_thread::sleep_for(500ms);
  check("game fullscreen", game_fullscreen(), "the game is " + game_state());

  if (auto now = display_.geometry(*window)) check_visible(look, *now);
  if (look.click_through) check_click_through(look);
  EXPECT_TRUE(shell().running()) << output();
  EXPECT_TRUE(wm_->running()) << wm_program().name << " ended";
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, WmOverlayE2E,
                         ::testing::Combine(::testing::ValuesIn(installed_window_managers()),
                                            ::testing::ValuesIn(cases())),
                         param_name);

// The toggle keys of the MDT device, the radio and the phone, pressed while
// the game is in front: each opens its overlay, which takes the focus, the
// player clicks back into the game, and once all three are open each key
// closes (the MDT device) or hides (the radio, the phone) its overlay again.
struct ToggleKey {
  const char* place;  // the key's XKB name; F5, F6 and F7 are the keys bound by default
  Look look;
  bool closes;  // false: the window is hidden and kept
};

const ToggleKey kToggleKeys[] = {{"FK05", kMdtDevice, true}, {"FK06", kRadio, false}, {"FK07", kPhone, false}};

using ToggleParam = std::tuple<WindowManagerProgram>;

class WmToggleKeysE2E : public WindowManagerTest<ToggleParam> {
 protected:
  // A click on the game where no window of the program is: the game has the
  // focus again (its own FocusIn) and is the active window.
  void click_into_game() {
    const std::size_t ins = game_->focus_ins();
    input_.move_to(60, 60);
    input_.button(1, true);
    input_.button(1, false);
    input_.move_to(kScreenWidth - 4, kScreenHeight - 4);
    ASSERT_TRUE(wait_until([&] { return game_->focus_ins() > ins; }, kSettleTimeout))
        << "the click did not give the game the focus: " << focus_state() << "; game log:\n" << game_->log();
    ASSERT_TRUE(wait_until([&] { return game_focused(); }, kSettleTimeout)) << focus_state();
  }

  // One press and release of the key, which the game, holding the focus, receives.
  void press(const ToggleKey& key) {
    const unsigned int keycode = input_.keycode(key.place);
    ASSERT_NE(keycode, 0u) << "no key " << key.place;
    const std::size_t before = game_->key_presses(keycode);
    input_.tap(key.place);
    ASSERT_TRUE(wait_until([&] { return game_->key_presses(keycode) > before; }, kSettleTimeout))
        << key.place << " never reached the game: " << focus_state() << "; game log:\n" << game_->log();
  }
};

TEST_P(WmToggleKeysE2E, CloseTheirOverlaysAfterAFocusedOverlayAndAClickIntoTheGame) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  // The program binds the default keys once it has read the main page's settings.
  ASSERT_TRUE(wait_until([&] { return output().find("overlay toggle keys synced") != std::string::npos; }, 10s))
      << "the toggle keys were never bound; program output:\n" << output();

  std::vector<unsigned long> windows;
  for (const ToggleKey& key : kToggleKeys) {
    SCOPED_TRACE(key.place);
    ASSERT_NO_FATAL_FAILURE(press(key));
    auto window = find(key.look.title);
    ASSERT_TRUE(window) << "\"" << key.look.title << "\" never showed; program output:\n" << output();
    windows.push_back(*window);
    ASSERT_TRUE(wait_until([&] { return display_.inside(display_.input_focus(), *window); }, kSettleTimeout))
        << "\"" << key.look.title << "\" never took the focus: " << focus_state();
    ASSERT_NO_FATAL_FAILURE(click_into_game());
  }

  for (std::size_t i = 0; i < std::size(kToggleKeys); ++i) {
    const ToggleKey& key = kToggleKeys[i];
    SCOPED_TRACE(key.place);
    ASSERT_NO_FATAL_FAILURE(press(key));
    const bool off = wait_until(
        [&] { return display_.windows_titled(key.look.title).empty() && (!key.closes || !display_.geometry(windows[i])); },
        kSettleTimeout);
    check(std::string(key.closes ? "closed" : "hidden") + " by its key: " + key.look.title, off,
          "\"" + std::string(key.look.title) + "\" is still " + (display_.windows_titled(key.look.title).empty() ? "there" : "shown") +
              "; " + focus_state() + "; program output:\n" + output());
    if (!key.closes) {
      check(std::string("kept when hidden: ") + key.look.title, display_.geometry(windows[i]).has_value(),
            "\"" + std::string(key.look.title) + "\" was destroyed");
    }
  }
  EXPECT_TRUE(game_focused()) << focus_state();
  EXPECT_TRUE(shell().running()) << output();
  EXPECT_TRUE(wm_->running()) << wm_program().name << " ended";
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, WmToggleKeysE2E, ::testing::Combine(::testing::ValuesIn(installed_window_managers())),
                         [](const ::testing::TestParamInfo<ToggleParam>& p) { return std::get<0>(p.param).name; });

// When the game leaves (minimised, or its process ends), every window of the
// program is still shown where it was.
struct Leave {
  const char* name;
  bool kill;
};

void PrintTo(const Leave& l, std::ostream* out) { *out << l.name; }

using LeaveParam = std::tuple<WindowManagerProgram, Leave>;

class WmGameLeavesE2E : public WindowManagerTest<LeaveParam> {};

TEST_P(WmGameLeavesE2E, LeavesEveryWindowShownInPlace) {
  const bool kill = std::get<1>(GetParam()).kill;
  if (!kill && wm_program().name == "i3") GTEST_SKIP() << "i3 minimises no window";
  ASSERT_NO_FATAL_FAILURE(start_all());
  const std::vector<std::pair<std::string, Look>> opened = {
      {"toggle_mdt_device_overlay", kMdtDevice}, {"toggle_mini_mdt_overlay", kMiniMdt},
      {"toggle_radio_overlay", kRadio},          {"ensure_phone_overlay", kPhone},
      {"ensure_gps_hud_overlay", kGps},          {"ensure_location_hud_overlay", kLocation},
      {"ensure_signal_hud_overlay", kSignal},    {"ensure_bodycam_hud_overlay", kBodycam},
      {"ensure_dispatch_hud_overlay", kDispatch}, {"ensure_radio_presence_hud_overlay", kRadioPresence},
  };
  for (const auto& [control, look] : opened) {
    ASSERT_NO_FATAL_FAILURE(click({control}));
    ASSERT_TRUE(find(look.title)) << "\"" << look.title << "\" never showed";
  }
  // The focused overlays may leave the game behind them; it comes to the front again.
  display_.activate(game_->window());
  ASSERT_TRUE(wait_until([&] { return game_focused(); }, kSettleTimeout)) << focus_state();

  if (kill) {
    game_->kill();
  } else {
    ASSERT_TRUE(display_.minimise(game_->window()));
    ASSERT_TRUE(wait_until([&] { return display_.iconic(game_->window()); }, kSettleTimeout))
        << "the game was not minimised";
  }
  std::this_thread::sleep_for(kFocusWatch);
  for (const auto& [control, look] : opened) {
    auto windows = display_.windows_titled(look.title);
    std::optional<ScreenRect> r;
    bool shown = windows.size() == 1 && !display_.iconic(windows.front());
    if (shown) {
      auto hints = display_.hints(windows.front());
      shown = hints && !hints->has_state("_NET_WM_STATE_HIDDEN");
      r = display_.geometry(windows.front());
    }
    check(std::string("shown when the game is ") + (kill ? "gone" : "minimised") + ": " + look.title,
          shown && r && placed(*r, look),
          std::string("\"") + look.title + "\" is " + (shown ? (r ? "at " + text(*r) : "gone") : "not shown") +
              ", wanted " + text(look));
  }
  EXPECT_TRUE(shell().running()) << output();
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, WmGameLeavesE2E,
                         ::testing::Combine(::testing::ValuesIn(installed_window_managers()),
                                            ::testing::Values(Leave{"Minimised", false}, Leave{"Killed", true})),
                         [](const ::testing::TestParamInfo<LeaveParam>& p) {
                           return std::get<0>(p.param).name + "_Game" + std::get<1>(p.param).name;
                         });

}  // namespace
}  // namespace tessaryn::e2e
