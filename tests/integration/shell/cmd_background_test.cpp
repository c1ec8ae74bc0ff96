// The hotkey poll thread on the running program.
#include "cmd_fixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/background_threads.h"

namespace tessaryn::cmdtest {
namespace {

using HotkeyPoll = CommandTest;

// Records every poll the main page is asked for.
struct PollLog {
  // Guards both vectors: the page model adds to them on the program's side while the test reads
  // them from its own thread.
  std::mutex mu;
  std::vector<std::string> scripts;
  // Pushed under the same lock as the script, so times[i] belongs to scripts[i]. Only the test
  // that measures gaps fills it.
  std::vector<std::chrono::steady_clock::time_point> times;
  // Takes `mu` itself, so a caller that already holds it would deadlock.
  std::size_t count() {
    std::lock_guard lock(mu);
    return scripts.size();
  }
};

TEST_F(HotkeyPoll, MainPageIsAskedEverySecondWithTheSameScript) {
  // Shared with the page model, which may still be asked after the test body has returned.
  auto polls = std::make_shared<PollLog>();
  desk().set_page_model("main", [polls](const std::string& script) {
    std::lock_guard lock(polls->mu);
    polls->scripts.push_back(script);
    polls->times.push_back(std::chrono::steady_clock::now());
    return nlohmann::json(R"({"ptt":"`"})").dump();
  });
  launch();
  const auto launched = std::chrono::steady_clock::now();
  // `launched` is read after launch() returns, when part of the first second may already be gone,
  // so the quiet time checked is 700 ms and not the full second.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(polls->count(), 0u) << "the first poll comes after one second";
  ASSERT_TRUE(desk().wait_until([&] { return polls->count() >= 3; }, 5s));

  // Locked only now because the wait above calls count(). The three polls it waited for make
  // times[2] valid.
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
  // Spans two of the one-second polls, so a poll thread that still asked would raise the count
  // above `before`.
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(polls->count(), before);
  on_main([] { (void)fw::request_exit(app(), 0); });
  EXPECT_EQ(ended(), 0);
}

// A fake clock for the update delay: a sleep ends once the test has moved
// the clock past its end.
struct FakeClock {
  std::mutex mu;
  std::condition_variable moved;
  std::chrono::nanoseconds now{0};
  std::vector<std::chrono::nanoseconds> asked;  // each sleep's length
  void advance(std::chrono::nanoseconds by) {
    {
      // The clock moves under the lock, so a sleeper can't miss the change between testing its end
      // and starting to wait.
      std::lock_guard lock(mu);
      now += by;
    }
    moved.notify_all();
  }
  std::size_t sleeps() {
    std::lock_guard lock(mu);
    return asked.size();
  }
};
FakeClock update_clock;

// The length is recorded and the end worked out under one hold of the lock. Once the test sees
// sleeps() == 1, the end is fixed at 0 + 45 s: advancing 44 s leaves the sleeper waiting, and 1 s
// more gives 45 >= 45 and wakes it.
void fake_sleep(std::chrono::nanoseconds duration) {
  std::unique_lock lock(update_clock.mu);
  update_clock.asked.push_back(duration);
  const auto until = update_clock.now + duration;
  update_clock.moved.wait(lock, [&] { return update_clock.now >= until; });
}

using UpdateDelay = CommandTest;

TEST_F(UpdateDelay, TheUpdateTaskStartsFortyFiveSecondsAfterSetupAndNotBefore) {
  // Set before launch(), since the delay begins during startup.
  shell::set_updater_delay_sleep(&fake_sleep);
  const auto updater_lines = [this] { return captured_stderr().find("[tessaryn-updater]") != std::string::npos; };
  launch();
  ASSERT_TRUE(desk().wait_until([] { return update_clock.sleeps() == 1; }, 5s)) << "the delay never started";
  {
    std::lock_guard lock(update_clock.mu);
    EXPECT_EQ(update_clock.asked.front(), std::chrono::seconds(45));
  }
  update_clock.advance(44s);
  // Real time, so that a task woken too early could still write its line before the check.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(updater_lines()) << "the update task ran before 45 s:\n" << captured_stderr();
  update_clock.advance(1s);
  EXPECT_TRUE(desk().wait_until(updater_lines, 10s)) << "the update task never ran";
  EXPECT_EQ(update_clock.sleeps(), 1u);
  shell::set_updater_delay_sleep(nullptr);
}

}  // namespace
}  // namespace tessaryn::cmdtest
