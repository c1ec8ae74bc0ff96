/*
 * Turns the results of window calls into a caller's answer: a hide gives the chosen boolean or an
 * error text, a visibility query the state or a fallback.
 */
#include "overlays/window_ops.h"

namespace tessaryn::overlays {

OverlayResult hide_and_answer(const fw::WebviewWindow& window, bool answer) {
  if (auto hidden = fw::send_window_message(window, fw::hide_window()); !hidden) {
    return std::unexpected(fw::error_text(hidden.error()));
  }
  return answer;
}

bool visible_or(const fw::WebviewWindow& window, bool on_failure) {
  const auto visible = fw::is_window_visible(window);
  return visible ? *visible : on_failure;
}

}  // namespace tessaryn::overlays
