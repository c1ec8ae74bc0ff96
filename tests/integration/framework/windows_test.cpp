// Window guarantees with real threads: FIFO order behind a build, inline work
// on the main thread, queries that always end, label races.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>

#include "contract_cases.h"
#include "headless_contract.h"
#include "fixture.h"
#include "framework/core.h"
#include "framework/runtime.h"

namespace tessaryn::testing {
namespace {

using headless::desktop;
using namespace std::chrono_literals;

// Runs `fn` on a thread of its own and waits for it.
void on_worker(std::function<void()> fn) {
  // A failed thread start or a failed join is reported as a test failure here, and the caller
  // carries on after it.
  auto thread = fw::spawn_thread({"test worker"}, std::move(fn));
  ASSERT_TRUE(thread.has_value());
  EXPECT_TRUE(thread->join().has_value());
}

// The label of the window worker `i` builds.
std::string worker_label(int i) {
  std::string label = "w";
  label += std::to_string(i);
  return label;
}

class Contract : public ::testing::TestWithParam<contract::Row> {};

TEST_P(Contract, Holds) {
  TestProgram program([](const fw::AppHandle&) {}, contract::handle);
  desktop().set_monitors({fw::Monitor{{1600, 1000}, {0, 0}, {0, 0}, {1600, 1000}, 1.0}});
  HeadlessContract backend(program.app());
  // The row runs away from the program's main thread, which stays free to do the work the row
  // waits for.
  on_worker([&] { GetParam().run(backend); });
}

// Makes one test for each row of the table, with row_name giving its name.
INSTANTIATE_TEST_SUITE_P(Headless, Contract, ::testing::ValuesIn(contract::rows()), contract::row_name);

TEST(Windows, OperationsSentAfterAWorkerBuildActOnTheBuiltWindowInOrder) {
  TestProgram program([](const fw::AppHandle&) {});
  auto app = program.app();
  constexpr int kWorkers = 4;
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      // On a worker, the build may return before the main thread has created the window. What is
      // sent next queues up behind the creation, so no wait is needed in between.
      auto window = fw::build_webview_window(window_builder(app, worker_label(i)).visible(false));
      ASSERT_TRUE(window.has_value());
      EXPECT_TRUE(fw::send_window_message(*window, fw::set_window_size(fw::LogicalSize{300, 200})));
      EXPECT_TRUE(fw::send_window_message(*window, fw::show_window()));
      EXPECT_TRUE(fw::send_window_message(*window, fw::set_ignore_cursor_events(true)));
      EXPECT_TRUE(fw::send_window_message(*window, fw::hide_window()));
      EXPECT_TRUE(fw::send_window_message(*window, fw::unminimize_window()));
      // The query is answered behind everything sent before it.
      EXPECT_EQ(fw::is_window_visible(*window), false);
    });
  }
  // Each worker ends only after its query was answered, and that answer comes behind its other
  // messages. After the joins the records are complete and can be read without waiting.
  for (auto& t : workers) t.join();
  for (int i = 0; i < kWorkers; ++i) {
    auto state = desktop().window_state(worker_label(i));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->operations, (std::vector<std::string>{"set_size 300x200", "show", "ignore_cursor on", "hide",
                                                            "unminimize"}));
  }
}

TEST(Windows, OnTheMainThreadEverythingActsAtOnce) {
  // All checks run inside setup, which is on the main thread. They read the desktop right after
  // each call, with no wait, so a call that merely queued its work would fail them.
  TestProgram program([](const fw::AppHandle& app) {
    auto window = fw::build_webview_window(window_builder(app, "main").visible(false));
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(desktop().window_state("main"));  // created before the build returned
    ASSERT_TRUE(fw::send_window_message(*window, fw::show_window()));
    EXPECT_TRUE(desktop().window_state("main")->visible);
    EXPECT_EQ(fw::is_window_visible(*window), true);
    // value_or makes a failed query and a null handle fail the same check.
    EXPECT_TRUE(fw::window_hwnd(*window).value_or(0) != 0);
    ASSERT_TRUE(fw::post_web_message_then_eval(*window, "tessaryn-ptt-down", "after()"));
    EXPECT_EQ(desktop().window_state("main")->web_messages, (std::vector<std::string>{"tessaryn-ptt-down"}));
    EXPECT_EQ(desktop().window_state("main")->scripts, (std::vector<std::string>{"after()"}));
    // The flag is read as soon as the call returns, so the task must have run inside the call.
    bool ran = false;
    ASSERT_TRUE(fw::run_on_main_thread(app, [&] { ran = true; }));
    EXPECT_TRUE(ran);
  });
  // Waits until setup, and with it every check above, has run; the handle itself is not needed.
  program.app();
}

TEST(Windows, TheMainThreadActsAtOnceOnAWindowWhoseCreationIsStillQueued) {
  TestProgram program([](const fw::AppHandle&) {});
  auto app = program.app();
  // While this task runs, the main thread takes nothing else from its queue, so the worker's
  // creation and message stay pending. Joining the worker in here works only because neither of
  // its calls waits for the main thread; a query from it would deadlock.
  ASSERT_TRUE(desktop().call_on_main([&] {
    // The worker's build is queued behind this very task.
    std::thread([&] {
      auto window = fw::build_webview_window(window_builder(app, "hud").visible(false));
      ASSERT_TRUE(window.has_value());
      EXPECT_TRUE(fw::send_window_message(*window, fw::set_ignore_cursor_events(true)));
    }).join();
    auto window = fw::get_webview_window(app, "hud");
    // The label can be looked up as soon as the build has returned, although the desktop has no
    // record of the window yet.
    ASSERT_TRUE(window.has_value());
    EXPECT_FALSE(desktop().window_state("hud").has_value());
    // Acting on the window from the main thread creates it on the spot, ahead of the queued
    // creation.
    EXPECT_TRUE(fw::send_window_message(*window, fw::show_window()));
    EXPECT_EQ(fw::is_window_visible(*window), true);
  }));
  // The worker's message still comes after the creation; the queued creation
  // finds the window made.
  ASSERT_TRUE(desktop().wait_until([] { return desktop().window_state("hud")->ignore_cursor; }));
  // The queued creation did not make a second window.
  EXPECT_EQ(desktop().windows().size(), 1u);
  // "show" was sent last but comes first, because the main thread acted directly while the
  // worker's message waited in the queue.
  EXPECT_EQ(desktop().window_state("hud")->operations, (std::vector<std::string>{"show", "ignore_cursor on"}));
}

TEST(Windows, AQueryWaitingWhenTheLoopStopsFailsAndLaterMessagesCannotBeSent) {
  TestProgram program([](const fw::AppHandle& app) { (void)fw::build_webview_window(window_builder(app, "main")); });
  auto app = program.app();
  auto window = *fw::get_webview_window(app, "main");

  // The main thread is held while a worker's query is queued, then the loop stops.
  std::atomic<bool> queued = false;
  // Lives outside the task on purpose: the destructor of a future from std::async waits for its
  // thread. Inside the task it would block the main thread on a query that only the main thread
  // can end.
  std::future<fw::Result<bool>> answer;
  ASSERT_TRUE(desktop().call_on_main([&] {
    answer = std::async(std::launch::async, [&] { return fw::is_window_visible(window); });
    while (fw::detail::main_queue()->size() == 0) std::this_thread::yield();
    queued = true;
    // Called once the query is in the queue and before the main thread can reach it, so the query
    // is pending when the loop stops.
    desktop().stop_loop(0);
  }));
  EXPECT_TRUE(queued);
  EXPECT_EQ(program.wait(), 0);
  // Bounds the wait, so a query that never ends fails the test here instead of hanging it in
  // get().
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto visible = answer.get();
  ASSERT_FALSE(visible.has_value());
  // The query did get into the queue but no answer came back, hence the receive error and not the
  // send error.
  EXPECT_EQ(visible.error().text, fw::kRecvFailedText);

  // With the loop gone, a plain message fails on sending, while a query reports that it received
  // no answer. Running on a worker keeps these calls off the main thread's direct path.
  on_worker([&] {
    auto sent = fw::send_window_message(window, fw::show_window());
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text, fw::kSendFailedText);
    EXPECT_EQ(fw::window_hwnd(window).error().text, fw::kRecvFailedText);
    EXPECT_FALSE(fw::run_on_main_thread(app, [] {}).has_value());
    EXPECT_FALSE(fw::build_webview_window(window_builder(app, "late")).has_value());
  });
}

TEST(Windows, WorkersRacingForOneLabelGetOneWindow) {
  TestProgram program([](const fw::AppHandle&) {});
  auto app = program.app();
  constexpr int kRacers = 8;
  // Holds the racers until all eight have arrived, so that their builds overlap as much as
  // possible.
  std::barrier start(kRacers);
  std::atomic<int> built = 0;
  // Each racer writes only its own slot, so no lock is needed, and the joins make the slots
  // readable here. The winner's slot keeps its empty text, which the loop below skips.
  std::vector<fw::Error> errors(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      start.arrive_and_wait();
      auto window = fw::build_webview_window(window_builder(app, "gps-hud"));
      if (window)
        ++built;
      else
        errors[i] = window.error();
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(built, 1);
  int refused = 0;
  for (const auto& e : errors) {
    if (e.text.empty()) continue;
    EXPECT_EQ(e.text, "a window with label `gps-hud` already exists");
    EXPECT_EQ(e.kind, fw::ErrorKind::LabelTaken);
    ++refused;
  }
  // Of eight racers one builds the window, so seven must have been refused.
  EXPECT_EQ(refused, kRacers - 1);
  // The winner's build may have returned while its creation was still queued, so the desktop is
  // given time to show the window.
  ASSERT_TRUE(desktop().wait_until([] {
    auto all = desktop().windows();
    return all.size() == 1;
  }));
}

TEST(Windows, MinAndMaxSizesReclampTheLastRequestedSize) {
  TestProgram program([](const fw::AppHandle&) {});
  auto app = program.app();
  // A scale of 2 makes logical and physical sizes differ, so a step that mixed them up would show.
  desktop().set_monitors({fw::Monitor{{3840, 2160}, {0, 0}, {0, 0}, {3840, 2100}, 2.0}});
  struct Step {
    fw::WindowOp op;
    double width, height;
  };
  // Every step clamps the last requested size, not the current one. The request of 320x860 under a
  // maximum of 200x500 gives 200x500; a minimum width of 250 then raises that to 250x500. The
  // physical 300x600 becomes a new request of 150x300, so lifting the maximum afterwards changes
  // nothing.
  const Step steps[] = {
      {fw::set_window_min_size(fw::LogicalSize{100, 100}), 300, 860},  // clamped at creation by the max
      {fw::set_window_max_size(std::nullopt), 320, 860},               // the requested size comes back
      {fw::set_window_max_size(fw::LogicalSize{200, 500}), 200, 500},
      {fw::set_window_min_size(fw::LogicalSize{250, 100}), 250, 500},  // the minimum wins over the maximum
      {fw::set_window_min_size(std::nullopt), 200, 500},
      {fw::set_window_size(fw::PhysicalSize{300, 600}), 150, 300},     // physical pixels at scale 2
      {fw::set_window_max_size(std::nullopt), 150, 300},
  };
  auto again = *fw::build_webview_window(window_builder(app, "again").inner_size(320, 860).max_inner_size(300, 900));
  // The query is answered behind the creation, so the window exists before the first step.
  ASSERT_TRUE(fw::is_window_visible(again).has_value());
  for (const auto& step : steps) {
    // On the main thread a message acts at once, so the new size can be read right after sending
    // it.
    ASSERT_TRUE(desktop().call_on_main([&] {
      (void)fw::send_window_message(again, step.op);
      auto size = desktop().window_state("again")->size;
      EXPECT_EQ(size.width, step.width);
      EXPECT_EQ(size.height, step.height);
    }));
  }
}

TEST(Windows, NavigationHandlerSeesParsedTargetsAndUnreadableOnesAreRefused) {
  // Declared before the program so that it outlives it: locals go in reverse order, and the
  // program's destructor ends the program while the handler still refers to this list.
  std::vector<std::string> seen;
  TestProgram program([&](const fw::AppHandle& app) {
    auto builder = window_builder(app, "main").on_navigation([&](const base::Url& target) {
      seen.push_back(target.href());
      return target.path() != "/blocked";
    });
    (void)fw::build_webview_window(std::move(builder));
    // A window whose first page its handler refuses stays blank.
    (void)fw::build_webview_window(window_builder(app, "refused", "https://site.test/blocked")
                                       .on_navigation([](const base::Url& target) { return target.path() != "/blocked"; }));
  });
  auto app = program.app();
  // An empty task returns only after the main thread has got through the work queued before it,
  // here the first page loads.
  ASSERT_TRUE(desktop().call_on_main([] {}));
  EXPECT_EQ(desktop().window_state("refused")->url, "about:blank");
  EXPECT_EQ(desktop().window_state("refused")->refused_navigations, std::vector<std::string>{"https://site.test/blocked"});
  EXPECT_TRUE(desktop().navigate_page("main", "https://site.test/ok").get());
  EXPECT_FALSE(desktop().navigate_page("main", "https://site.test/blocked").get());
  // This text and the next do not parse as addresses, so they are refused without asking the
  // handler: neither appears in `seen`, but both are in the window's list of refusals.
  EXPECT_FALSE(desktop().navigate_page("main", "not a url").get());
  EXPECT_FALSE(desktop().navigate_page("main", "https://exa mple.test/").get());
  ASSERT_TRUE(fw::navigate_webview(*fw::get_webview_window(app, "main"), *base::Url::parse("https://site.test/b")));
  // The navigation was sent from the test thread, so its effect has to be waited for.
  ASSERT_TRUE(desktop().wait_until([] { return desktop().window_state("main")->url == "https://site.test/b"; }));
  // The handler fills the list on the main thread, so it is read there too, which needs no lock.
  ASSERT_TRUE(desktop().call_on_main([&] {
    // The first page was asked about too, once it loaded.
    EXPECT_EQ(seen, (std::vector<std::string>{"https://site.test/page", "https://site.test/ok",
                                              "https://site.test/blocked", "https://site.test/b"}));
  }));
  // New windows are denied unless the window's handler says otherwise.
  EXPECT_EQ(desktop().request_new_window("main", "https://site.test/popup").get(), fw::NewWindowResponse::Deny);
  auto state = desktop().window_state("main");
  EXPECT_EQ(state->refused_navigations,
            (std::vector<std::string>{"https://site.test/blocked", "not a url", "https://exa mple.test/"}));
}

TEST(Windows, EventHandlersSeeFocusAndCanKeepAWindowOpen) {
  std::vector<std::string> events;
  TestProgram program([&](const fw::AppHandle& app) {
    auto window = *fw::build_webview_window(window_builder(app, "main"));
    (void)fw::on_window_event(window, [&, closes = 0](const fw::WindowEvent& e) mutable {
      switch (e.kind) {
        case fw::WindowEventKind::Focused: events.push_back(e.focused ? "focus" : "blur"); break;
        case fw::WindowEventKind::CloseRequested:
          events.push_back("close?");
          // Only the first request is held back. The second goes through, which is why "close?"
          // appears twice and "destroyed" once.
          if (++closes == 1) e.prevent_close();
          break;
        case fw::WindowEventKind::Destroyed: events.push_back("destroyed"); break;
        default: break;
      }
    });
  });
  auto app = program.app();
  // The window already has the focus from its creation, so it is taken away first to give a change
  // in each direction.
  desktop().fire_focus("main", false);
  desktop().fire_focus("main", true);
  desktop().request_close("main");
  // Waits for the three events above to be handled; otherwise the next check could pass before the
  // close request had even arrived.
  ASSERT_TRUE(desktop().call_on_main([] {}));
  EXPECT_TRUE(fw::get_webview_window(app, "main").has_value());
  desktop().request_close("main");
  ASSERT_TRUE(desktop().wait_until([&] { return !fw::get_webview_window(app, "main").has_value(); }));
  // Runs on the main thread, where the handler appends to the list, so reading it cannot overlap
  // with a write.
  ASSERT_TRUE(desktop().call_on_main([&] {
    // The focus the window took at creation came before the handler.
    EXPECT_EQ(events, (std::vector<std::string>{"blur", "focus", "close?", "close?", "destroyed"}));
  }));
}

TEST(Windows, ScriptsReachThePageAndItsAnswersComeBackOnTheMainThread) {
  TestProgram program([](const fw::AppHandle& app) { (void)fw::build_webview_window(window_builder(app, "main")); });
  auto app = program.app();
  // Stands in for the page's script engine and must be set before the scripts are sent. Answers
  // are JSON text, so a string keeps its quotes.
  desktop().set_page_model("main", [](const std::string& script) {
    return script == "localStorage.getItem('k')" ? std::string(R"("v")") : std::string("null");
  });
  auto window = *fw::get_webview_window(app, "main");
  // Carries the answer and the thread check from the callback to the test thread, which blocks on
  // it below.
  std::promise<std::pair<std::string, bool>> answer;
  ASSERT_TRUE(fw::eval_script(window, "first()"));
  ASSERT_TRUE(fw::eval_with_callback(window, "localStorage.getItem('k')", [&](std::string json) {
    answer.set_value({json, fw::is_main_thread()});
  }));
  ASSERT_TRUE(fw::post_web_message(window, "tessaryn-ptt-down"));
  auto [json, on_main] = answer.get_future().get();
  EXPECT_EQ(json, R"("v")");
  EXPECT_TRUE(on_main);
  // The message was sent after the script, so having the script's answer does not mean the message
  // has arrived.
  ASSERT_TRUE(desktop().wait_until([] { return !desktop().window_state("main")->web_messages.empty(); }));
  auto state = desktop().window_state("main");
  // Both ways of running a script leave their mark in the same record, in the order they were
  // sent.
  EXPECT_EQ(state->scripts, (std::vector<std::string>{"first()", "localStorage.getItem('k')"}));
  EXPECT_EQ(state->web_messages, (std::vector<std::string>{"tessaryn-ptt-down"}));
}

}  // namespace
}  // namespace tessaryn::testing
