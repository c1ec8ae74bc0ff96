// The backend-contract table under Wine: the program runs on the headless
// web-view backend, whose records each have a real top-level window of the
// main thread. Where a row asks what the desktop shows, the answer is what
// Windows reports about that window; the rest comes from the record.
//
// - Shown: IsWindowVisible on the record's window (a minimized record still
//   counts as minimized: the headless backend does not iconify its window).
// - Focused: the system's foreground window when it is one of the program's
//   windows; while none of them is in front, the record's focus (the headless
//   backend moves its focus without activating its windows). A show that
//   activated its window would put it in front, and the first window would no
//   longer count as focused.
// - Gone: the record says destroyed and the system no longer knows its window.
// - Size: the record's (the backend does not resize its windows).
//
// Every row of the table runs here; the page side is the headless desktop's
// model of a page on every platform, and a creation can be made to fail.
#include "platform/os.h"
#include "integration/framework/contract_cases.h"
#include "integration/framework/headless_contract.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "framework/runtime.h"

namespace tessaryn::testing {
namespace {

::HWND native(std::uintptr_t handle) { return reinterpret_cast<::HWND>(handle); }

class WineContract : public HeadlessContract {
 public:
  using HeadlessContract::HeadlessContract;

  bool viewable(const fw::WebviewWindow& w) override {
    auto state = record(w);
    return state && !state->destroyed && !state->minimized && IsWindowVisible(native(state->handle)) != FALSE;
  }
  bool focused(const fw::WebviewWindow& w) override {
    auto state = record(w);
    if (!state || state->destroyed) return false;
    const ::HWND mine = native(state->handle);
    const ::HWND front = GetForegroundWindow();
    if (front == mine) return true;
    const bool ours = front != nullptr &&
                      GetWindowThreadProcessId(front, nullptr) == GetWindowThreadProcessId(mine, nullptr);
    return !ours && state->focused;
  }
  bool gone(const fw::WebviewWindow& w) override {
    auto state = record(w);
    return state && state->destroyed && IsWindow(native(state->handle)) == FALSE;
  }
  // The system's messages (a window activated, shown) have reached the main
  // thread's window procedures before a check that something did not happen.
  void settle() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HeadlessContract::settle();
  }
};

class Contract : public ::testing::TestWithParam<contract::Row> {};

TEST_P(Contract, HoldsOnTheDesktop) {
  TestProgram program([](const fw::AppHandle&) {}, contract::handle);
  headless::desktop().set_monitors({fw::Monitor{{1600, 1000}, {0, 0}, {0, 0}, {1600, 1000}, 1.0}});
  WineContract backend(program.app());
  auto worker = fw::spawn_thread({"contract rows"}, [&] { GetParam().run(backend); });
  ASSERT_TRUE(worker.has_value());
  EXPECT_TRUE(worker->join().has_value());
}

INSTANTIATE_TEST_SUITE_P(Wine, Contract, ::testing::ValuesIn(contract::rows()), contract::row_name);

}  // namespace
}  // namespace tessaryn::testing
