// The bridge's routing seen from the backend side: exactly one reply per call,
// whichever threads answer, and the origin a page is classified by.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "framework/core.h"

namespace tessaryn::fw {
namespace {

struct AllowAll : AccessAuthority {
  bool allows(std::string_view, std::string_view, const PageOrigin&) const override { return true; }
};

std::vector<Invoke>* g_taken = nullptr;
bool take_call(Invoke& call) {
  g_taken->push_back(std::move(call));
  return true;
}

// An application core on this thread, with its queue drained by hand.
struct Harness {
  Harness() {
    detail::process().main_thread.store(std::this_thread::get_id());
    app->context.access = std::make_shared<AllowAll>();
    app->queue = std::make_shared<detail::MainQueue>(nullptr);
    app->invoke = take_call;
    window->label = "main";
    window->app = app;
    g_taken = &taken;
  }
  void call(std::string key) {
    detail::route_invoke(app, window, std::move(key), "{}", false, "https://site.test/",
                         [this](bool ok, std::string json) { replies.emplace_back(ok, std::move(json)); });
  }
  std::shared_ptr<detail::AppCore> app = std::make_shared<detail::AppCore>();
  std::shared_ptr<detail::WindowCore> window = std::make_shared<detail::WindowCore>();
  std::vector<Invoke> taken;
  std::vector<std::pair<bool, std::string>> replies;
};

TEST(BridgeRouting, RacingAnswersFromManyThreadsGiveOneReply) {
  Harness h;
  h.call("race");
  ASSERT_EQ(h.taken.size(), 1u);
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      resolve_invoke(h.taken[0], nlohmann::json(i));
    });
  }
  for (auto& t : threads) t.join();
  h.taken.clear();  // the last holder goes: no second, "unanswered" reply
  h.app->queue->drain();
  ASSERT_EQ(h.replies.size(), 1u);
  EXPECT_TRUE(h.replies[0].first);
}

TEST(BridgeRouting, ACallDroppedUnansweredIsRejectedOnceUnlessTheProcessEnds) {
  Harness h;
  h.call("kept");
  h.taken.clear();
  ASSERT_EQ(h.replies.size(), 1u);
  EXPECT_EQ(h.replies[0], std::make_pair(false, std::string(R"("command kept returned no answer")")));

  detail::process().exiting.store(true);
  h.call("restart_app");
  h.taken.clear();
  detail::process().exiting.store(false);
  EXPECT_EQ(h.replies.size(), 1u);
}

TEST(BridgeRouting, PagesAreClassifiedByTheirMainFrameUrl) {
  struct Case {
    const char* url;
    bool has_url, local;
  };
  const Case cases[] = {
      {"https://site.test/mdt?x=1", true, false},
      {"tessaryn-local://localhost/index.html", true, true},
      {"tessaryn-local://elsewhere/", true, false},
      {"tessaryn://localhost/", true, false},
      {"", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    auto origin = detail::page_origin_of(c.url);
    EXPECT_EQ(origin.url.has_value(), c.has_url) << c.url;
    EXPECT_EQ(origin.local, c.local) << c.url;
  }
}

// The window records are the main thread's: a debug build ends the process
// when another thread reaches them.
TEST(BridgeRoutingDeathTest, ACallRoutedOffTheMainThreadEndsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out of release builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Harness h;
        std::thread([&] { h.call("off_main"); }).join();
      },
      "main-thread-only");
#endif
}

}  // namespace
}  // namespace tessaryn::fw
