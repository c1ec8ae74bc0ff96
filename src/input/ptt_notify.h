// Push-to-talk edges to the pages: a web message to one window's page and a
// DOM event in every window's page.
#pragma once

#include <string>
#include <string_view>

#include "framework/window.h"

namespace tessaryn::input {

// Web messages the main page's shell script turns into the DOM events below.
inline constexpr std::string_view kPttDownMessage = "tessaryn-ptt-down";
inline constexpr std::string_view kPttUpMessage = "tessaryn-ptt-up";
inline constexpr std::string_view kPttStartEvent = "mdt-radio-ptt-start";
inline constexpr std::string_view kPttStopEvent = "mdt-radio-ptt-stop";

// `window.dispatchEvent(new CustomEvent("<event>"));`
std::string ptt_event_script(bool pressed);

// Main thread only. Posts the edge's web message to `window`'s page, then
// evaluates the edge's DOM event in every window, `window` included (its page
// has both in one delivery, the message first). Waits for no page; each
// failure is one line on standard error and stops nothing else.
void emit_ptt(const fw::WebviewWindow& window, bool pressed);

}  // namespace tessaryn::input
