// What happens when the web process behind the windows ends: the calls its
// pages were waiting for fail, the windows are revived together one round
// after the last of them told so, and a process that keeps ending is the
// engine's failure: its third end within a minute ends the program.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "framework/core.h"
#include "framework/page_bridge.h"

namespace tessaryn::fw::detail {
namespace {

void revive(const std::shared_ptr<AppCore>& app) {
  TESSARYN_ON_MAIN_THREAD();
  auto& ends = app->process_ends;
  ends.revive_pending = false;
  const auto now = std::chrono::steady_clock::now();
  ends.ends.push_back(now);
  while (now - ends.ends.front() > WebProcessEnds::kWindow) ends.ends.pop_front();
  std::vector<std::shared_ptr<WindowCore>> gone;
  {
    std::lock_guard lock(app->mu);
    for (const auto& [label, window] : app->windows) {
      if (window->state == WindowState::Live && window->process_gone) gone.push_back(window);
    }
  }
  std::ranges::sort(gone, {}, [](const auto& window) { return window->id; });
  const std::string ending = std::exchange(ends.ending, {});
  const auto failed = std::exchange(ends.calls_failed, 0);
  if (ends.ends.size() >= WebProcessEnds::kMaxEnds) {
    // The windows stay as they are; the program ends after its message.
    std::string what = "the web process ended " + std::to_string(ends.ends.size()) + " times within " +
                       std::to_string(WebProcessEnds::kWindow.count()) + " seconds (the last time it " + ending + ")";
    main_boundary([&] {
      if (app->engine_lost) {
        app->engine_lost(AppHandle(app), what);
      } else {
        base::eprint(what);
      }
    });
    exit_process(101);
  }
  base::eprint("[tessaryn-desktop] the web process " + ending + ": reloading " + std::to_string(gone.size()) +
               " window" + (gone.size() == 1 ? "" : "s") + ", " + std::to_string(failed) + " bridge call" +
               (failed == 1 ? "" : "s") + " in flight failed");
  if (gone.empty()) return;
  std::vector<NativeWindowId> ids;
  for (const auto& window : gone) {
    window->process_gone = false;
    ids.push_back(window->id);
  }
  app->backend->revive_views(ids);
}

}  // namespace

void web_process_gone(const std::shared_ptr<AppCore>& app, WindowCore& window, std::string why) {
  TESSARYN_ON_MAIN_THREAD();
  if (window.process_gone) return;
  window.process_gone = true;
  auto& ends = app->process_ends;
  ends.calls_failed += fail_page_calls(window, kProcessGoneText);
  ends.ending = std::move(why);
  if (std::exchange(ends.revive_pending, true)) return;
  std::weak_ptr<AppCore> weak = app;
  (void)app->queue->post([weak] {
    if (auto a = weak.lock()) revive(a);
  });
}

}  // namespace tessaryn::fw::detail
