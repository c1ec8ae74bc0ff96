#include "input/ptt_notify.h"

#include "base/log.h"
#include "framework/error.h"

namespace tessaryn::input {

std::string ptt_event_script(bool pressed) {
  const std::string_view event = pressed ? kPttStartEvent : kPttStopEvent;
  return "window.dispatchEvent(new CustomEvent(\"" + std::string(event) + "\"));";
}

void emit_ptt(const fw::WebviewWindow& window, bool pressed) {
  const std::string_view message = pressed ? kPttDownMessage : kPttUpMessage;
  const std::string script = ptt_event_script(pressed);
  // The given page has the web message and then its own copy of the event in
  // one delivery; every other page has the event.
  if (auto posted = fw::post_web_message_then_eval(window, std::string(message), script); !posted) {
    base::eprint("[tessaryn-radio] with_webview failed: " + fw::error_debug(posted.error()));
    base::eprint("[tessaryn-radio] PTT eval on '" + window.label() + "' failed: " + fw::error_debug(posted.error()));
  }
  for (const auto& [label, each] : fw::list_webview_windows(window.app())) {
    if (each == window) continue;
    if (auto evaluated = fw::eval_script(each, script); !evaluated)
      base::eprint("[tessaryn-radio] PTT eval on '" + label + "' failed: " + fw::error_debug(evaluated.error()));
  }
}

}  // namespace tessaryn::input
