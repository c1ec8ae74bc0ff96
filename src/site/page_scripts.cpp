/*
 * Supplies the JavaScript text a window runs ahead of the page's own scripts. init_script_for
 * picks a background script by window label, and shell_script_with puts it behind the shell
 * script. The shell script sits in a function of its own, so its early returns, on a repeated run
 * or a host that is not Apple's, leave only that function and the background part still runs.
 */
#include "site/page_scripts.h"

#include "site/window_labels.h"

namespace tessaryn::site {

// Marks the page as hosted by the shell and turns the push-to-talk web
// messages into DOM events, once per document. On an Apple host it also keeps
// the stored push-to-talk key away from the page.
const std::string_view DESKTOP_SHELL_SCRIPT = R"JS((function () {
  window.__TESSARYN_DESKTOP_SHELL__ = true;
  if (window.__TESSARYN_HOST_PTT__) return;
  window.__TESSARYN_HOST_PTT__ = true;

  var host = window.chrome && window.chrome.webview;
  if (host && typeof host.addEventListener === "function") {
    host.addEventListener("message", function (ev) {
      var data = ev ? ev.data : undefined;
      if (data === "tessaryn-ptt-down") {
        window.dispatchEvent(new CustomEvent("mdt-radio-ptt-start"));
      } else if (data === "tessaryn-ptt-up") {
        window.dispatchEvent(new CustomEvent("mdt-radio-ptt-stop"));
      }
    });
  }

  var nav = typeof navigator !== "undefined" ? navigator : {};
  var platform = String(nav.platform || "").toLowerCase();
  var agent = String(nav.userAgent || "").toLowerCase();
  if (platform.indexOf("mac") === -1 && agent.indexOf("mac os x") === -1) return;

  window.__TESSARYN_MACOS_NATIVE_PTT__ = true;

  function normalize(value) {
    return String(value === undefined || value === null ? "" : value).trim().toLowerCase();
  }
  function storedKey() {
    try {
      var value = window.localStorage.getItem("radio_ptt_key");
      if (value) return String(value);
    } catch (e) {}
    return "`";
  }
  function matches(e) {
    var key = storedKey().trim();
    if (!key) return false;
    var wanted = normalize(key);
    if (normalize(e.key) === wanted || normalize(e.code) === wanted) return true;
    if (key === "`" && (e.code === "Backquote" || e.key === "~")) return true;
    if (/^[A-Za-z]$/.test(key) && e.code === "Key" + key.toUpperCase()) return true;
    if (/^[0-9]$/.test(key) && e.code === "Digit" + key) return true;
    return false;
  }
  function block(e) {
    if (e.type === "keydown" && e.repeat) return;
    if (!matches(e)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  }
  window.addEventListener("keydown", block, true);
  window.addEventListener("keyup", block, true);
})();)JS";

// The body may not exist yet this early, so it is coloured only when present; the root element's
// colour covers the page until then. The try keeps an error here from surfacing in the page.
const std::string_view DARK_BACKGROUND_SCRIPT = R"JS((function () {
  try {
    document.documentElement.style.backgroundColor = "#040507";
    document.documentElement.style.colorScheme = "dark";
    if (document.body) document.body.style.backgroundColor = "#040507";
  } catch (e) {}
})();)JS";

// The overlays' background scripts, byte for byte as the site expects them.
const std::string_view TRANSPARENT_BG_SCRIPT =
    "try{document.documentElement.style.backgroundColor='transparent';document.documentElement.style.colorScheme="
    "'dark';if(document.body){document.body.style.backgroundColor='transparent';}}catch(e){}";

// Adds two things to TRANSPARENT_BG_SCRIPT: the body's margin is set to 0, and context menus are
// cancelled in the capture phase, before handlers on the page's elements run. The listener does
// not depend on the body, so it is installed even when the margin could not be set.
const std::string_view TRANSPARENT_BG_NO_MENU_SCRIPT =
    "try{document.documentElement.style.backgroundColor='transparent';document.documentElement.style.colorScheme="
    "'dark';if(document.body){document.body.style.backgroundColor='transparent';document.body.style.margin='0';}"
    "document.addEventListener('contextmenu',function(e){e.preventDefault();},true);}catch(e){}";

std::string shell_script_with(std::string_view background) {
  std::string script;
  // The 1 is the line feed, so the three appends fit without a second allocation.
  script.reserve(DESKTOP_SHELL_SCRIPT.size() + 1 + background.size());
  script.append(DESKTOP_SHELL_SCRIPT).append("\n").append(background);
  return script;
}

// The label is compared byte for byte, and an unknown one is no error: it gets the plain
// transparent script, as "signal-hud" does. A new window that must have no context menu has to be
// added to the second test.
std::string init_script_for(std::string_view label) {
  std::string_view background = TRANSPARENT_BG_SCRIPT;
  if (label == kMainWindowLabel) {
    background = DARK_BACKGROUND_SCRIPT;
  } else if (label == kGpsHudLabel || label == kRadioOverlayLabel || label == kPhoneOverlayLabel) {
    background = TRANSPARENT_BG_NO_MENU_SCRIPT;
  }
  return shell_script_with(background);
}

}  // namespace tessaryn::site
