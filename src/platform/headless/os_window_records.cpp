// The headless OS facade's windows: records keyed by handle, their window
// procedures and extended styles, titles and parents, layered alpha, and the
// foreground window.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/headless/os_desktop_state.h"

namespace tessaryn::headless {

LRESULT desktop_window_proc(HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (Window* w = s.window(hwnd)) w->delivered.push_back(WindowMessage{message, wparam, lparam});
  return 0;
}

void OsDesktop::add_window(HWND hwnd, std::u16string title, HWND parent) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Window& w = s.windows[hwnd];
  // A handle that is added again starts over: the old record's delivered messages, styles,
  // procedure and destroyed mark all go.
  w = Window{};
  w.title = std::move(title);
  w.parent = parent;
}

void OsDesktop::destroy_window(HWND hwnd) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // The record is marked and not erased, so window_state and delivered_messages can still read it
  // afterwards. Indexing also gives an unknown handle a record, already marked destroyed.
  s.windows[hwnd].destroyed = true;
  // Without this the foreground window could be one that no longer exists.
  if (s.foreground == hwnd) s.foreground = 0;
}

void OsDesktop::set_window_title(HWND hwnd, std::u16string title) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (Window* w = s.window(hwnd)) w->title = std::move(title);
}

void OsDesktop::set_parent(HWND child, HWND parent) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (Window* w = s.window(child)) w->parent = parent;
}

void OsDesktop::set_foreground_window(HWND hwnd) { write_locked(state(), &State::foreground, hwnd); }

OsWindowState OsDesktop::window_state(HWND hwnd) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  // An unknown handle reads as a default record, which indexing adds to the map.
  const Window& w = s.windows[hwnd];
  return OsWindowState{w.destroyed, w.ex_style, w.proc, w.alpha, w.color_key, w.layered_flags, w.title, w.parent};
}

std::vector<WindowMessage> OsDesktop::delivered_messages(HWND hwnd) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Uses find, so asking about an unknown handle adds no record and gives an empty list.
  auto it = s.windows.find(hwnd);
  return it == s.windows.end() ? std::vector<WindowMessage>{} : it->second.delivered;
}

std::optional<LRESULT> OsDesktop::send_message(HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam) {
  return on_main([hwnd, message, wparam, lparam]() -> LRESULT {
    // The procedure is copied out under the lock and called once the lock is gone, because a
    // procedure such as desktop_window_proc locks the state again. No procedure means an answer of
    // 0.
    WNDPROC proc = nullptr;
    {
      State& s = state();
      std::lock_guard lock(s.mu);
      if (Window* w = s.window(hwnd)) proc = w->proc;
    }
    return proc ? proc(hwnd, message, wparam, lparam) : 0;
  });
}

}  // namespace tessaryn::headless

namespace tessaryn::os {

LONG_PTR get_window_long_ptr(HWND hwnd, int index) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("GetWindowLongPtrW", {static_cast<std::intptr_t>(hwnd), index});
  // A failure set up beforehand wins over the handle and index checks that follow.
  if (auto code = s.take_failure(OsFn::GetWindowLongPtr, index)) return fail_with<LONG_PTR>(*code, 0);
  headless::Window* w = s.window(hwnd);
  if (w == nullptr) return fail_with<LONG_PTR>(ERROR_INVALID_WINDOW_HANDLE, 0);
  if (index == GWLP_WNDPROC) return wndproc_to_long_ptr(w->proc);
  // A window with no extended styles also returns 0, so the return value alone does not tell it
  // from a failure.
  if (index == GWL_EXSTYLE) return w->ex_style;
  return fail_with<LONG_PTR>(ERROR_INVALID_INDEX, 0);
}

// Stores a new window procedure or extended style and returns the one it replaces. Whoever
// replaces a procedure can keep that value and pass messages on through call_window_proc.
LONG_PTR set_window_long_ptr(HWND hwnd, int index, LONG_PTR value) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("SetWindowLongPtrW", {static_cast<std::intptr_t>(hwnd), index, value});
  if (auto code = s.take_failure(OsFn::SetWindowLongPtr, index)) return fail_with<LONG_PTR>(*code, 0);
  headless::Window* w = s.window(hwnd);
  if (w == nullptr) return fail_with<LONG_PTR>(ERROR_INVALID_WINDOW_HANDLE, 0);
  if (index == GWLP_WNDPROC) {
    // Read before the overwrite, since the old procedure is the result.
    const LONG_PTR previous = wndproc_to_long_ptr(w->proc);
    w->proc = long_ptr_to_wndproc(value);
    return previous;
  }
  if (index == GWL_EXSTYLE) return std::exchange(w->ex_style, value);
  return fail_with<LONG_PTR>(ERROR_INVALID_INDEX, 0);
}

// Only the log entry is made under the lock. The procedure may call back into these functions, so
// it runs after the block has ended.
LRESULT call_window_proc(WNDPROC proc, HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam) {
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.log("CallWindowProcW", {static_cast<std::intptr_t>(hwnd), static_cast<std::intptr_t>(message)});
  }
  return proc ? proc(hwnd, message, wparam, lparam) : 0;
}

HWND get_foreground_window() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("GetForegroundWindow", {});
  return s.foreground;
}

int get_window_text(HWND hwnd, char16_t* buffer, int max_count) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("GetWindowTextW", {static_cast<std::intptr_t>(hwnd), max_count});
  if (auto code = s.take_failure(OsFn::GetWindowText)) return fail_with(*code, 0);
  headless::Window* w = s.window(hwnd);
  if (w == nullptr) return fail_with(ERROR_INVALID_WINDOW_HANDLE, 0);
  // Past this line max_count is at least 1, which keeps max_count - 1 from going negative and
  // turning into a huge size.
  if (buffer == nullptr || max_count <= 0) return 0;
  // max_count includes the terminator. The title "Hello" with max_count 4 gives n = min(5, 3) = 3,
  // so the buffer gets "Hel" and a NUL and the result is 3. With max_count 1 just the NUL is
  // written.
  const std::size_t n = std::min(w->title.size(), static_cast<std::size_t>(max_count - 1));
  std::copy_n(w->title.data(), n, buffer);
  buffer[n] = u'\0';
  return static_cast<int>(n);
}

// Climbs from the child through its parents until it meets the given one, so grandchildren count
// too. A window is not its own child, because the first comparison is already with its parent.
bool is_child(HWND parent, HWND child) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("IsChild", {static_cast<std::intptr_t>(parent), static_cast<std::intptr_t>(child)});
  // Top-level windows have parent 0, so without this check each of them would pass as a child of
  // 0.
  if (parent == 0) return false;
  std::set<HWND> seen;
  // The set ends the climb when parents form a loop, such as A under B and B under A; a handle met
  // twice fails the insert.
  for (HWND at = child; at != 0 && seen.insert(at).second;) {
    headless::Window* w = s.window(at);
    if (w == nullptr) return false;
    if (w->parent == parent) return true;
    at = w->parent;
  }
  return false;
}

bool set_layered_window_attributes(HWND hwnd, std::uint32_t color_key, std::uint8_t alpha, std::uint32_t flags) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("SetLayeredWindowAttributes", {static_cast<std::intptr_t>(hwnd), alpha, static_cast<std::intptr_t>(flags)});
  if (auto code = s.take_failure(OsFn::SetLayeredWindowAttributes)) return fail_with(*code, false);
  headless::Window* w = s.window(hwnd);
  if (w == nullptr) return fail_with(ERROR_INVALID_WINDOW_HANDLE, false);
  // The layered style has to be set first, through set_window_long_ptr with GWL_EXSTYLE.
  if ((w->ex_style & WS_EX_LAYERED) == 0) return fail_with(ERROR_INVALID_PARAMETER, false);
  w->color_key = color_key;
  w->layered_flags = flags;
  // The color key and flags are stored whatever the flags say, but the alpha changes only when
  // LWA_ALPHA is given; otherwise the earlier alpha stays.
  if ((flags & LWA_ALPHA) != 0) w->alpha = alpha;
  return true;
}

}  // namespace tessaryn::os
