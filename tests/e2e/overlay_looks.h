// Where each overlay and HUD strip of the real program must be on the tests'
// screen (tests/e2e/CMakeLists.txt: one 1600 x 1000 monitor at scale 1), and
// what it must tell the window manager, as the end-to-end tests check it from
// outside.
#pragma once

#include <optional>

namespace tessaryn::e2e {

inline constexpr int kScreenWidth = 1600;
inline constexpr int kScreenHeight = 1000;

// A window as it should look on that screen, in pixels; `alpha` none: no
// opacity set on it.
struct Look {
  const char* title;
  double x, y, width, height;
  bool skip_taskbar;
  bool click_through;
  std::optional<unsigned> alpha;

  Look with_alpha(unsigned a) const {
    Look look = *this;
    look.alpha = a;
    return look;
  }
  Look taking_clicks() const {
    Look look = *this;
    look.click_through = false;
    return look;
  }
};

// Centred on the screen.
constexpr double centred(double screen, double size) { return (screen - size) / 2; }

inline const Look kMdtDevice{"Veskar MDT", centred(kScreenWidth, 820), centred(kScreenHeight, 550.2580947911779), 820,
                             550.2580947911779, false, false, 255};
inline const Look kMiniMdt{"Tessaryn Overlay", centred(kScreenWidth, 380), centred(kScreenHeight, 540), 380, 540,
                           false, false, 255};
inline const Look kRadio{"Tessaryn Radio Overlay", kScreenWidth - 320 - 20, kScreenHeight - 860 - 64, 320, 860,
                         true, false, std::nullopt};
inline const Look kPhone{"Tessaryn Phone", centred(kScreenWidth, 320), centred(kScreenHeight, 653), 320, 653,
                         true, false, std::nullopt};
// The strips: GPS asks for 220 x 220 below its 240 x 240 minimum, placed for 220.
inline const Look kGps{"Tessaryn GPS", 24, kScreenHeight - 220 - 28, 240, 240, true, true, std::nullopt};
inline const Look kLocation{"Tessaryn Location", 246, kScreenHeight - 172 - 28, 268, 172, true, true, std::nullopt};
inline const Look kSignal{"Tessaryn Signal", centred(kScreenWidth, 480), 12, 480, 96, true, true, std::nullopt};
inline const Look kBodycam{"Tessaryn Bodycam", kScreenWidth - 300 - 16, 16, 300, 128, true, true, std::nullopt};
inline const Look kDispatch{"Tessaryn Dispatch", 14, kScreenHeight - 14 - 232 - 10 - 216, 300, 216, true, true,
                            std::nullopt};
inline const Look kRadioPresence{"Tessaryn Radio", kScreenWidth - 280 - 16, centred(kScreenHeight, 280), 280, 280,
                                 true, true, std::nullopt};

}  // namespace tessaryn::e2e
