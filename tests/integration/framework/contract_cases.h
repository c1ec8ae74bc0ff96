// The rules of the framework seam that every backend keeps, as one table of
// scenarios. A driver runs each row on its backend's running program, from a
// worker, with a `Backend` that builds windows and reads them from outside the
// program (the headless desktop's record, the X server). Calls to the
// framework are the public ones only; a row that needs what a backend cannot
// do (make a creation fail) says so, and that backend's driver skips it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/url.h"
#include "framework/bridge.h"
#include "framework/error.h"
#include "framework/runtime.h"
#include "framework/window.h"

namespace tessaryn::testing::contract {

using namespace std::chrono_literals;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual fw::AppHandle app() = 0;
  // Builds `label` at the backend's test page, configured by `configure`;
  // fails the row when the build is refused.
  virtual fw::WebviewWindow build(const std::string& label,
                                  const std::function<void(fw::WebviewWindowBuilder&)>& configure) = 0;
  // Seen from outside the program.
  virtual bool viewable(const fw::WebviewWindow& w) = 0;
  virtual bool focused(const fw::WebviewWindow& w) = 0;
  virtual std::pair<int, int> size(const fw::WebviewWindow& w) = 0;  // in pixels, at a scale of 1
  virtual bool gone(const fw::WebviewWindow& w) = 0;  // destroyed, no longer on the desktop
  // Waits until `pred` holds; false after a few seconds.
  virtual bool eventually(const std::function<bool()>& pred) = 0;
  // Gives what a backend does asynchronously (a window manager, an X server)
  // time to happen, before a check that something did not happen.
  virtual void settle() = 0;
  // The next native creation fails with `error`; false when this backend
  // cannot make one fail (its driver skips the rows that need it).
  virtual bool fail_next_creation(const std::string& error) = 0;
  // Waits until the window's page has loaded and records what it is sent.
  virtual void await_page(const fw::WebviewWindow& w) = 0;
  // What the page was sent, in the order it got it: "message:<text>" for a
  // web message, "script:<entry>" for a script made by `logging_script`.
  virtual std::vector<std::string> page_log(const fw::WebviewWindow& w) = 0;
  virtual std::string logging_script(const std::string& entry) = 0;
  // The URL a window built by `build` shows.
  virtual std::string page_url() = 0;
  // The window's page calls `key` through `window.__TESSARYN_BRIDGE__.invoke`
  // and waits: "ok <JSON value>", "error <text>", or "unsettled" when its
  // promise is still open after a few seconds.
  virtual std::string page_call(const fw::WebviewWindow& w, const std::string& key) = 0;
  // The same call made by a same-origin frame inside the page with the bridge
  // it finds in its own window: "no bridge" when it finds none. Nothing when
  // this backend's pages have no frames (its driver skips the rows that need it).
  virtual std::optional<std::string> subframe_call(const fw::WebviewWindow& w, const std::string& key) = 0;
  // The window's page calls `key` without waiting; the function answers as
  // `page_call` does, and may be asked after the window is gone. Nothing when
  // this backend's page goes with its window (its driver skips the rows that
  // need it).
  virtual std::optional<std::function<std::string()>> begin_page_call(const fw::WebviewWindow& w,
                                                                      const std::string& key) = 0;
};

// A call the handler keeps ("holds") until the row answers or drops it.
struct HeldCall {
  std::mutex mu;
  std::optional<fw::Invoke> call;
  std::optional<fw::Invoke> take() {
    std::lock_guard lock(mu);
    return std::exchange(call, std::nullopt);
  }
  bool waiting() {
    std::lock_guard lock(mu);
    return call.has_value();
  }
};
inline HeldCall& held_call() {
  static HeldCall held;
  return held;
}

// The program's invoke handler while the rows run.
inline bool handle(fw::Invoke& call) {
  const std::string& key = call.command();
  if (key == "origin") {
    const auto& url = call.origin().url;
    fw::resolve_invoke(call, nlohmann::ordered_json{{"origin", url ? nlohmann::ordered_json(url->href()) : nullptr}});
    return true;
  }
  if (key == "fails") {
    fw::resolve_invoke(call, std::unexpected(std::string("it failed")));
    return true;
  }
  if (key == "forgets") return true;  // dropped unanswered
  if (key == "holds") {
    std::lock_guard lock(held_call().mu);
    held_call().call.emplace(std::move(call));
    return true;
  }
  if (key == "from_a_task") {
    fw::respond_async(std::move(call), [](fw::Invoke&) -> fw::Reply { return nlohmann::ordered_json("later"); });
    return true;
  }
  return fw::decline_invoke(call);
}

struct Row {
  const char* name;
  std::function<void(Backend&)> run;
  bool needs_failing_creation = false;  // skipped where fail_next_creation cannot be done
  bool needs_subframes = false;         // skipped where subframe_call cannot be done
  bool needs_page_after_close = false;  // skipped where begin_page_call cannot be done
};

inline void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

inline std::string row_name(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

// Runs `fn` on the main thread and waits for it.
inline void on_main(const fw::AppHandle& app, std::function<void()> fn) {
  std::promise<void> done;
  ASSERT_TRUE(fw::run_on_main_thread(app, [&] {
    fn();
    done.set_value();
  }));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

inline std::optional<bool> visible(const fw::WebviewWindow& w) {
  auto answer = fw::is_window_visible(w);
  return answer ? std::optional(*answer) : std::nullopt;
}

inline std::vector<Row> rows() {
  return {
      // A worker's build is queued; what it sends next reaches the window
      // after its creation, and a query behind them is answered after them.
      {"WhatFollowsABuildArrivesAfterTheCreation",
       [](Backend& b) {
         auto w = b.build("built", [](fw::WebviewWindowBuilder& wb) { wb.inner_size(400, 300).visible(false); });
         EXPECT_TRUE(fw::send_window_message(w, fw::set_window_size(fw::LogicalSize{300, 200})));
         EXPECT_TRUE(fw::send_window_message(w, fw::show_window()));
         EXPECT_TRUE(fw::send_window_message(w, fw::set_ignore_cursor_events(true)));
         EXPECT_TRUE(fw::send_window_message(w, fw::hide_window()));
         EXPECT_EQ(visible(w), false);
         EXPECT_TRUE(b.eventually([&] { return !b.viewable(w); }));
         EXPECT_TRUE(fw::send_window_message(w, fw::show_window()));
         EXPECT_EQ(visible(w), true);
         EXPECT_TRUE(b.eventually([&] { return b.viewable(w) && b.size(w) == std::pair(300, 200); }))
             << b.size(w).first << "x" << b.size(w).second;
       }},
      // A query of a window that has gone ends with the framework's error;
      // messages to it still reach the loop.
      {"AQueryOfADestroyedWindowEnds",
       [](Backend& b) {
         auto w = b.build("destroyed", [](fw::WebviewWindowBuilder&) {});
         EXPECT_TRUE(fw::post_event_loop_message(w, fw::destroy_window()));
         auto answer = fw::is_window_visible(w);
         ASSERT_FALSE(answer.has_value());
         EXPECT_EQ(answer.error().text, fw::kRecvFailedText);
         EXPECT_TRUE(fw::send_window_message(w, fw::show_window()));
         EXPECT_FALSE(fw::get_webview_window(b.app(), "destroyed").has_value());
         EXPECT_TRUE(b.eventually([&] { return b.gone(w); }));
       }},
      // A creation that fails frees the label, and the query that waited
      // behind it ends; on the main thread the builder gets the error itself.
      {"AFailedCreationFreesItsLabel",
       [](Backend& b) {
         ASSERT_TRUE(b.fail_next_creation("no web view runtime"));
         auto app = b.app();
         auto w = fw::build_webview_window(fw::new_webview_window_builder(app, "hud", *base::Url::parse("about:blank")));
         ASSERT_TRUE(w.has_value());
         auto answer = fw::is_window_visible(*w);
         ASSERT_FALSE(answer.has_value());
         EXPECT_EQ(answer.error().text, fw::kRecvFailedText);
         EXPECT_FALSE(fw::window_hwnd(*w).has_value());
         EXPECT_FALSE(fw::get_webview_window(app, "hud").has_value());
         auto again = b.build("hud", [](fw::WebviewWindowBuilder&) {});
         EXPECT_TRUE(fw::is_window_visible(again).has_value());

         ASSERT_TRUE(b.fail_next_creation("no web view runtime"));
         on_main(app, [&] {
           auto failed =
               fw::build_webview_window(fw::new_webview_window_builder(app, "main", *base::Url::parse("about:blank")));
           ASSERT_FALSE(failed.has_value());
           EXPECT_EQ(failed.error().text, "no web view runtime");
           EXPECT_FALSE(fw::get_webview_window(app, "main").has_value());
         });
       },
       true},
      // Show and unminimize never take the focus, from a worker or on the
      // main thread; only focus does.
      {"ShowAndUnminimizeNeverActivateOnlyFocusDoes",
       [](Backend& b) {
         auto first = b.build("first", [](fw::WebviewWindowBuilder& wb) { wb.inner_size(300, 200).position(0, 0); });
         ASSERT_TRUE(b.eventually([&] { return b.focused(first); })) << "a new window is focused";
         auto second = b.build("second", [](fw::WebviewWindowBuilder& wb) {
           wb.inner_size(400, 300).position(400, 0).visible(false);
         });
         EXPECT_EQ(visible(second), false);
         ASSERT_TRUE(fw::send_window_message(second, fw::show_window()));
         ASSERT_TRUE(b.eventually([&] { return b.viewable(second); }));
         EXPECT_EQ(visible(second), true);
         b.settle();
         EXPECT_TRUE(b.focused(first)) << "showing took the focus";
         EXPECT_FALSE(b.focused(second)) << "showing took the focus";
         ASSERT_TRUE(fw::send_window_message(second, fw::minimize_window()));
         ASSERT_TRUE(fw::send_window_message(second, fw::unminimize_window()));
         on_main(b.app(), [&] {
           (void)fw::send_window_message(second, fw::hide_window());
           (void)fw::send_window_message(second, fw::show_window());
           (void)fw::send_window_message(second, fw::minimize_window());
           (void)fw::send_window_message(second, fw::unminimize_window());
         });
         ASSERT_TRUE(b.eventually([&] { return b.viewable(second); }));
         b.settle();
         EXPECT_TRUE(b.focused(first)) << "unminimizing or showing took the focus";
         EXPECT_FALSE(b.focused(second)) << "unminimizing or showing took the focus";
         ASSERT_TRUE(fw::send_window_message(second, fw::focus_window()));
         EXPECT_TRUE(b.eventually([&] { return b.focused(second); }));
         EXPECT_TRUE(b.eventually([&] { return !b.focused(first); }));
         ASSERT_TRUE(fw::send_window_message(second, fw::hide_window()));
         EXPECT_EQ(visible(second), false);
       }},
      // A new minimum or maximum re-clamps the current size at once.
      {"MinAndMaxSizesReclampTheSize",
       [](Backend& b) {
         auto w = b.build("sized", [](fw::WebviewWindowBuilder& wb) { wb.inner_size(400, 300); });
         using Size = std::pair<int, int>;
         auto settles_at = [&](Size want) { return b.eventually([&] { return b.size(w) == want; }); };
         EXPECT_TRUE(settles_at({400, 300}));
         (void)fw::send_window_message(w, fw::set_window_min_size(fw::LogicalSize{500, 450}));
         EXPECT_TRUE(settles_at({500, 450})) << "a larger minimum grows the window";
         (void)fw::send_window_message(w, fw::set_window_min_size(std::nullopt));
         (void)fw::send_window_message(w, fw::set_window_max_size(fw::LogicalSize{350, 250}));
         EXPECT_TRUE(settles_at({350, 250})) << "the size asked for, held under the new maximum";
         (void)fw::send_window_message(w, fw::set_window_max_size(std::nullopt));
         (void)fw::send_window_message(w, fw::set_window_size(fw::PhysicalSize{320, 240}));
         EXPECT_TRUE(settles_at({320, 240})) << b.size(w).first << "x" << b.size(w).second;
       }},
      // A message and a script in one delivery: the message reaches the page,
      // then the script runs, with nothing between them.
      {"MessageThenScriptIsOneDelivery",
       [](Backend& b) {
         auto w = b.build("page", [](fw::WebviewWindowBuilder&) {});
         b.await_page(w);
         ASSERT_TRUE(fw::post_web_message_then_eval(w, "then", b.logging_script("after")));
         EXPECT_TRUE(b.eventually([&] { return b.page_log(w).size() == 2; }));
         EXPECT_EQ(b.page_log(w), (std::vector<std::string>{"message:then", "script:after"}));
       }},
      // After an earlier script to the same page, a message-then-script comes
      // after it: at once on the main thread, in queue order from a worker.
      {"MessageThenScriptComesAfterAnEarlierScript",
       [](Backend& b) {
         auto app = b.app();
         auto send = [&](const fw::WebviewWindow& w) {
           EXPECT_TRUE(fw::eval_script(w, b.logging_script("first")));
           EXPECT_TRUE(fw::post_web_message(w, "up"));
           EXPECT_TRUE(fw::post_web_message_then_eval(w, "down", b.logging_script("then")));
           EXPECT_TRUE(fw::eval_with_callback(w, b.logging_script("last"), [](std::string) {}));
         };
         const std::vector<std::string> in_order = {"script:first", "message:up", "message:down", "script:then",
                                                    "script:last"};
         auto from_main = b.build("from-main", [](fw::WebviewWindowBuilder&) {});
         auto from_worker = b.build("from-worker", [](fw::WebviewWindowBuilder&) {});
         b.await_page(from_main);
         b.await_page(from_worker);
         on_main(app, [&] { send(from_main); });
         send(from_worker);
         for (const auto* w : {&from_main, &from_worker}) {
           SCOPED_TRACE(w == &from_main ? "from the main thread" : "from a worker");
           EXPECT_TRUE(b.eventually([&] { return b.page_log(*w).size() == in_order.size(); }));
           EXPECT_EQ(b.page_log(*w), in_order);
         }
       }},
      // Every call the page makes settles, answered, failed, forgotten by its
      // handler, answered from a task or unknown; the origin a handler sees is
      // the URL of the page that called.
      {"EveryBridgeCallSettlesAndCarriesThePagesOrigin",
       [](Backend& b) {
         auto w = b.build("caller", [](fw::WebviewWindowBuilder&) {});
         b.await_page(w);
         EXPECT_EQ(b.page_call(w, "origin"), "ok " + nlohmann::json({{"origin", b.page_url()}}).dump());
         EXPECT_EQ(b.page_call(w, "fails"), "error it failed");
         EXPECT_EQ(b.page_call(w, "forgets"), "error command forgets returned no answer");
         EXPECT_EQ(b.page_call(w, "from_a_task"), R"(ok "later")");
         EXPECT_EQ(b.page_call(w, "nope"), "error command nope not found");
       }},
      // A frame inside the page is no caller: it finds no bridge, or its call
      // is refused before any handler sees it; the page's own calls go on.
      {"ASubframesCallIsRefused",
       [](Backend& b) {
         auto w = b.build("framed", [](fw::WebviewWindowBuilder&) {});
         b.await_page(w);
         auto from_frame = b.subframe_call(w, "origin");
         ASSERT_TRUE(from_frame.has_value());
         EXPECT_TRUE(*from_frame == "no bridge" || from_frame->starts_with("error ")) << *from_frame;
         EXPECT_EQ(b.page_call(w, "origin"), "ok " + nlohmann::json({{"origin", b.page_url()}}).dump());
       },
       false, true},
      // A call a handler still holds when its window closes settles then, as
      // an error; the handler's answer that comes later answers nothing.
      {"ACallHeldWhenItsWindowClosesSettlesAsAnError",
       [](Backend& b) {
         auto w = b.build("holder", [](fw::WebviewWindowBuilder&) {});
         b.await_page(w);
         auto outcome = b.begin_page_call(w, "holds");
         ASSERT_TRUE(outcome.has_value());
         ASSERT_TRUE(b.eventually([] { return held_call().waiting(); }));
         ASSERT_TRUE(fw::post_event_loop_message(w, fw::destroy_window()));
         EXPECT_TRUE(b.eventually([&] { return b.gone(w); }));
         EXPECT_EQ((*outcome)(), "error the call was dropped before it was answered");
         auto late = held_call().take();
         ASSERT_TRUE(late.has_value());
         fw::resolve_invoke(*late, nlohmann::ordered_json("too late"));
         late.reset();
         b.settle();
       },
       false, false, true},
  };
}

}  // namespace tessaryn::testing::contract
