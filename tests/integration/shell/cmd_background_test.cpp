// The hotkey poll thread on the running program.
#include "cmd_fixture.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "shell/background_threads.h"

namespace tessaryn::cmdtest {
namespace {

using HotkeyPoll = CommandTest;

// Records every poll the main page is asked for.
struct PollLog {
  std::mutex mu;
  std::vector<std::string> scripts;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::size_t count() {
    std::lock_guard lock(mu);
    return scripts.size();
  }
};

TEST_F(HotkeyPoll, MainPageIsAskedEverySecondWithTheSameScript) {
  auto polls = std::make_shared<PollLog>();
  desk().set_page_model("main", [polls](const std::string& script) {
    std::lock_guard lock(polls->mu);
    polls->scripts.push_back(script);
    polls->times.push_back(std::chrono::steady_clock::now());
    return nlohmann::json(R"({"ptt":"`"})").dump();
  });
  launch();
  const auto launched = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(polls->count(), 0u) << "the first poll comes after one second";
  ASSERT_TRUE(desk().wait_until([&] { return polls->count() >= 3; }, 5s));

  std::lock_guard lock(polls->mu);
  const std::string expected = shell::hotkey_poll_script(site());
  for (const auto& script : polls->scripts) EXPECT_EQ(script, expected);
  EXPECT_GE(polls->times[0] - launched, 300ms);
  EXPECT_GE(polls->times[2] - polls->times[1], 900ms);
  EXPECT_LE(polls->times[2] - polls->times[1], 1500ms);
}

TEST_F(HotkeyPoll, NothingIsAskedWhileThereIsNoMainWindow) {
  auto polls = std::make_shared<PollLog>();
  desk().set_page_model("main", [polls](const std::string& script) {
    std::lock_guard lock(polls->mu);
    polls->scripts.push_back(script);
    return std::string("null");
  });
  launch();
  destroy("main");
  const std::size_t before = polls->count();
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(polls->count(), before);
  on_main([] { (void)fw::request_exit(app(), 0); });
  EXPECT_EQ(ended(), 0);
}

}  // namespace
}  // namespace tessaryn::cmdtest
