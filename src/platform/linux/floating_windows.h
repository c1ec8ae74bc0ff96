// Windows that float over every other window, a focused fullscreen game
// included, on every X11 window manager.
//
// Window managers stack a focused fullscreen window above their "keep above"
// layer, and some (i3) hide every other window while one is fullscreen, or end
// its fullscreen state when another window takes the focus. So a floating
// window is left unmanaged (override-redirect): it is placed exactly where it
// is put, never framed, never tiled, and is raised again whenever a managed
// window is stacked above it. Nobody else gives such a window the keyboard
// focus: it takes the focus itself when asked to or clicked, and hands it
// back to the window it came from when it is hidden or closed, or when the
// user clicks another window (a window manager that believes that window
// still focused would not give it the focus again), or asks that another
// window be activated.
//
// Main thread only (GTK's X connection).
#pragma once

#include <cstdint>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace tessaryn::linux_backend {

class FloatingWindows {
 public:
  FloatingWindows() = default;
  FloatingWindows(const FloatingWindows&) = delete;
  FloatingWindows& operator=(const FloatingWindows&) = delete;
  ~FloatingWindows();

  // Makes a realized, not yet shown window float.
  void adopt(GtkWindow* window);
  // The window is going (before it is unmapped): the focus it holds goes back.
  void forget(GtkWindow* window);
  // After the window was shown: above every other window.
  void shown(GtkWindow* window);
  // Before the window is hidden: the focus it holds goes back.
  void hiding(GtkWindow* window);
  // Gives the shown window the keyboard focus.
  void focus(GtkWindow* window);
  // A window of the root's was stacked, mapped or reparented: the stacking
  // is checked soon.
  void stacking_changed();
  // A button went down somewhere on the screen.
  void button_pressed();
  // Someone asked the window manager to activate `window`.
  void activation_requested(unsigned long window);
  unsigned long net_active_window() const { return net_active_window_; }
  // Whether an event of the X input extension is a raw button press.
  bool is_button_press(int extension, int type) const;

 private:
  void watch_stacking();
  void schedule_restack(unsigned delay_ms = 0);
  void restack();
  void give_back_focus(GtkWindow* window);
  // The top-level window holding the input focus (one question to the
  // server); 0 for none.
  unsigned long focused_top_level() const;
  // Whether it is one of the floating windows.
  bool focus_is_ours() const;

  std::vector<GtkWindow*> windows_;
  // Where the focus was before a floating window took it; 0: nowhere known.
  unsigned long previous_focus_ = 0;
  // A floating window was given the focus and has not handed it back.
  bool holding_ = false;
  int xi_opcode_ = -1;
  unsigned long net_active_window_ = 0;
  bool watching_ = false;
  unsigned restack_source_ = 0;
  // Raises in the current second: a window manager that insists on stacking
  // its own window above ours is not fought without end.
  std::int64_t raise_second_ = 0;
  int raises_ = 0;
};

}  // namespace tessaryn::linux_backend
