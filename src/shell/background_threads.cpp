#include "shell/background_threads.h"

#include <atomic>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "framework/window.h"
#include "integrations/updater/updater_task.h"
#include "input/hotkey_settings.h"
#include "shell/main_window.h"
#include "site/site_origin.h"

namespace tessaryn::shell {
namespace {

// What the main page keeps for the poll, defined once per document by the
// main window's initialization script (before any script of the page, as a
// property no page can replace): a function answering the settings as JSON
// text. The answer depends on the two stored texts only, so while they are
// unchanged the same answer is given again, with no parsing and nothing new
// allocated.
constexpr std::string_view kPageFunctionTemplate = R"JS(;(function () {
  var threw = {}, seen = false, lastStored, lastRaw, lastAnswer = null;
  function read(key) {
    try { return localStorage.getItem(key); } catch (e) { return threw; }
  }
  function settings(stored, raw) {
    var ptt = @PTT@, mdtKey = @MDT@, radioKey = @RADIO@, phoneKey = @PHONE@;
    var mdtScale = 1, radioScale = 1, phoneScale = 1;
    if (stored !== threw && stored !== null && stored !== "") ptt = stored;
    try {
      if (typeof raw === "string" && raw !== "") {
        var prefs = JSON.parse(raw);
        if (prefs) {
          if (prefs.mdtToggleKey) mdtKey = String(prefs.mdtToggleKey);
          if (prefs.radioToggleKey) radioKey = String(prefs.radioToggleKey);
          if (prefs.phoneToggleKey) phoneKey = String(prefs.phoneToggleKey);
          if (prefs.mdtOverlayScale !== null && prefs.mdtOverlayScale !== undefined) mdtScale = Number(prefs.mdtOverlayScale);
          if (prefs.radioOverlayScale !== null && prefs.radioOverlayScale !== undefined) radioScale = Number(prefs.radioOverlayScale);
          if (prefs.phoneOverlayScale !== null && prefs.phoneOverlayScale !== undefined) phoneScale = Number(prefs.phoneOverlayScale);
        }
      }
    } catch (e) {}
    return JSON.stringify({ ptt: ptt, mdtKey: mdtKey, radioKey: radioKey, phoneKey: phoneKey,
                            mdtScale: mdtScale, radioScale: radioScale, phoneScale: phoneScale });
  }
  Object.defineProperty(window, @FUNCTION@, { value: function () {
    var stored = read(@PTT_KEY@), raw = read(@PREFS_KEY@);
    if (!seen || stored !== lastStored || raw !== lastRaw) {
      lastAnswer = settings(stored, raw);
      lastStored = stored;
      lastRaw = raw;
      seen = true;
    }
    return lastAnswer;
  } });
})();
)JS";

// Each second's question: the page's answer, from the site's origin only.
// One expression, so that asking creates no function of its own in the page.
constexpr std::string_view kPollTemplate =
    R"JS(location.origin === @ORIGIN@ && typeof window[@FUNCTION@] === "function" ? window[@FUNCTION@]() : null)JS";

constexpr std::string_view kPageFunctionName = "__TESSARYN_HOTKEY_SETTINGS__";

// The update task starts here, as a detached task on the worker pool owning
// the thread's handle.
void start_updater_task(fw::AppHandle app) { updater::spawn_updater_task(std::move(app)); }

}  // namespace

std::string hotkey_poll_script(std::string_view site_origin) {
  std::string script(kPollTemplate);
  base::replace_all(script, "@ORIGIN@", base::json_string_literal(site_origin));
  base::replace_all(script, "@FUNCTION@", base::json_string_literal(kPageFunctionName));
  return script;
}

std::string hotkey_poll_page_function() {
  std::string script(kPageFunctionTemplate);
  base::replace_all(script, "@FUNCTION@", base::json_string_literal(kPageFunctionName));
  base::replace_all(script, "@PTT@", base::json_string_literal("`"));
  base::replace_all(script, "@MDT@", base::json_string_literal("f5"));
  base::replace_all(script, "@RADIO@", base::json_string_literal("f6"));
  base::replace_all(script, "@PHONE@", base::json_string_literal("f7"));
  base::replace_all(script, "@PTT_KEY@", base::json_string_literal("radio_ptt_key"));
  base::replace_all(script, "@PREFS_KEY@", base::json_string_literal("mdt_overlay_prefs_v1"));
  return script;
}

void on_hotkey_poll_result(const fw::AppHandle& app, const std::string& result) {
  input::apply_hotkey_settings(app, result);
}

void hotkey_poll_loop(fw::AppHandle app) {
  const std::string script = hotkey_poll_script(site::site_origin().origin());
  for (;;) {
    std::this_thread::sleep_for(HOTKEY_POLL_PERIOD);
    const auto main = fw::get_webview_window(app, kMainWindowLabel);
    if (!main) continue;
    auto callback = [poll_app = fw::clone_app_handle(app)](std::string json) { on_hotkey_poll_result(poll_app, json); };
    if (auto sent = fw::eval_with_callback(*main, script, std::move(callback)); !sent)
      base::eprint("[tessaryn-desktop] hotkey poll eval_with_callback: " + fw::error_debug(sent.error()));
  }
}

namespace {
void real_sleep(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }
std::atomic<DelaySleep> updater_delay_sleep{&real_sleep};
}  // namespace

void set_updater_delay_sleep(DelaySleep sleep) { updater_delay_sleep.store(sleep ? sleep : &real_sleep); }

void delayed_updater_start(fw::AppHandle app) {
  updater_delay_sleep.load()(UPDATER_START_DELAY);
  start_updater_task(std::move(app));
}

}  // namespace tessaryn::shell
