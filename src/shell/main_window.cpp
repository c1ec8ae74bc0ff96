/*
 * Builds the main webview window and brings it back on demand. open_main_window derives the start
 * page from the site origin, hands the bare origin to the navigation filter, builds the window,
 * and attaches the event handler before bringing the window to the front. No window is stored
 * here: the other functions look it up by label each time, and focus_main_window builds a new one
 * when that lookup finds none.
 */
#include "shell/main_window.h"

#include "framework/window.h"
#include "shell/background_threads.h"
#include "shell/shutdown.h"
#include "shell/startup_log.h"
#include "site/navigation_rules.h"
#include "site/page_scripts.h"
#include "site/site_origin.h"
#include "site/window_icon.h"
#include "site/window_lookup.h"

namespace tessaryn::shell {

base::Url main_window_url(const base::Url& site) {
  base::Url url = site;
  url.set_path("/select-department");
  url.set_query("return=/mdt&shell=desktop");
  return url;
}

fw::Result<void> open_main_window(const fw::AppHandle& app) {
  base::Url page = main_window_url(site::site_origin());
  // A separate copy, because the page URL is moved into the builder. The navigation filter
  // compares origins with this one, so it must stay the site itself.
  base::Url filter_site = site::site_origin();
  base::Image icon = site::decode_window_icon();

  auto builder = fw::new_webview_window_builder(fw::clone_app_handle(app), std::string(kMainWindowLabel),
                                                std::move(page));
  builder.initialization_script(site::init_script_for(kMainWindowLabel) + hotkey_poll_page_function());
  // An icon the builder refuses ends the opening here, before any window has been built.
  if (auto accepted = builder.icon(std::move(icon)); !accepted) return std::unexpected(accepted.error());
  builder.title("Tessaryn MDT")
      .inner_size(1200, 800)
      .min_inner_size(640, 480)
      .resizable(true)
      .visible(true)
      .center(true)
      .drag_drop(false)
      .background_throttling(false)
      .browser_args("--autoplay-policy=no-user-gesture-required")
      .on_navigation(site::main_navigation_filter(fw::clone_app_handle(app), std::move(filter_site)))
      .on_new_window(site::new_window_filter);

  auto window = fw::build_webview_window(std::move(builder));
  if (!window) return std::unexpected(window.error());

  // The handler holds the window weakly: the window keeps its handlers, so a
  // strong handle here would keep a destroyed window alive.
  fw::WeakWebviewWindow weak_window(*window);
  (void)fw::on_window_event(*window, [app = fw::clone_app_handle(app), weak_window](const fw::WindowEvent& event) {
    // Once the window is gone the lock yields nothing and the event is dropped.
    if (auto live = weak_window.lock()) on_main_window_event(app, *live, event);
  });

  show_and_focus_main_window(app);
  startup_log(app, "main window created");
  return {};
}

void show_and_focus_main_window(const fw::AppHandle& app) {
  auto window = fw::get_webview_window(app, kMainWindowLabel);
  if (!window) return;
  (void)site::bring_up(*window, site::BringUpOrder::UnminimizeFirst, true);
}

std::expected<void, std::string> focus_main_window(const fw::AppHandle& app) {
  if (auto window = fw::get_webview_window(app, kMainWindowLabel)) {
    // Unlike show_and_focus_main_window, which discards the result, this path reports a failed
    // restore or focus to the caller as text.
    if (auto focused = site::bring_up(*window, site::BringUpOrder::UnminimizeFirst, true); !focused) {
      return std::unexpected(focused.error().text);
    }
    return {};
  }
  if (auto opened = open_main_window(app); !opened) return std::unexpected(opened.error().text);
  show_and_focus_main_window(app);
  return {};
}

}  // namespace tessaryn::shell
