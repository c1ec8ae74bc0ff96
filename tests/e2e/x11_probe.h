// What the end-to-end tests look at on the X display, from outside the
// program: top-level windows by title, their place on the screen, a close
// request as a window manager would send it, and the screen's pixels.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaryn::e2e {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// What a top-level window tells a window manager, and whether it takes the pointer.
struct WindowHints {
  std::vector<std::string> state;          // the atom names in _NET_WM_STATE
  std::optional<unsigned long> opacity;    // _NET_WM_WINDOW_OPACITY (0xFFFFFFFF opaque); none when not set
  bool takes_clicks = true;                // false: an empty input shape, clicks go through
  bool has_state(const std::string& name) const;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
std::string to_string(const Rgb& c);
// Within 3 of `b` in each channel: what painting may round.
bool near(const Rgb& a, const Rgb& b);
// The colour block the demo site's pages draw at 40,40 (160 x 160 CSS pixels).
constexpr Rgb kMarker{230, 40, 160};

class Display {
 public:
  Display();  // the display named by $DISPLAY; ok() tells whether it opened
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  bool ok() const { return handle_ != nullptr; }
  // Mapped top-level windows whose title is exactly `title`.
  std::vector<unsigned long> windows_titled(const std::string& title);
  // The one mapped window titled `title`, waiting up to `timeout` for it.
  std::optional<unsigned long> window_titled(const std::string& title, std::chrono::milliseconds timeout);
  std::optional<ScreenRect> geometry(unsigned long window);
  std::optional<WindowHints> hints(unsigned long window);
  // The process that owns the window, as it announced itself (_NET_WM_PID).
  std::optional<long> owner_pid(unsigned long window);
  // The class half of the window's WM_CLASS (what a desktop entry's StartupWMClass names).
  std::optional<std::string> window_class(unsigned long window);
  // Sends WM_DELETE_WINDOW, as a user's click on the close button would.
  bool request_close(unsigned long window);

  // What a window manager shows of itself and of the windows it manages.
  // Whether a window manager runs: the root's _NET_SUPPORTING_WM_CHECK names
  // a window that names itself.
  bool window_manager_ready();
  // _NET_ACTIVE_WINDOW on the root; none when unset or naming no window.
  std::optional<unsigned long> active_window();
  // The window holding the keyboard focus (XGetInputFocus); 0 for none.
  unsigned long input_focus();
  // Whether `window` is `ancestor` or lies inside it.
  bool inside(unsigned long window, unsigned long ancestor);
  // The outermost window below the root holding `window`: its frame when a
  // window manager gave it one, else the window itself.
  std::optional<ScreenRect> frame_geometry(unsigned long window);
  // _NET_FRAME_EXTENTS (left, right, top, bottom); none when unset.
  std::optional<std::vector<long>> frame_extents(unsigned long window);
  // Whether the window is one no window manager manages (override-redirect).
  bool unmanaged(unsigned long window);
  // Whether WM_STATE says the window is iconic (minimised).
  bool iconic(unsigned long window);
  // Asks the window manager to minimise the window (WM_CHANGE_STATE), as a
  // taskbar's button would.
  bool minimise(unsigned long window);
  // Asks the window manager to activate the window, as a pager would.
  bool activate(unsigned long window);

 private:
  void* handle_ = nullptr;
};

// A screenshot of the whole screen (taken with ImageMagick's import), kept as
// a PNG for people and read back as raw RGB for checks.
class Screenshot {
 public:
  static std::optional<Screenshot> take(const std::string& png_path, std::string* error);
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const;

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> rgb_;
};

}  // namespace tessaryn::e2e
