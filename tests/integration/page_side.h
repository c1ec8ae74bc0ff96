// The page side of the whole program on the headless desktop, for tests that
// run on either build: the running program, its main thread, and a page call
// from a window.
#pragma once

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "framework/core.h"
#include "platform/headless/desktop.h"

namespace tessaryn::pageside {

using namespace std::chrono_literals;

inline headless::Desktop& desk() { return headless::desktop(); }
// The running program's application handle.
inline fw::AppHandle app() { return fw::AppHandle(fw::detail::process().app.lock()); }
// Waits until everything asked of the program's main thread so far has run.
inline void sync() { ASSERT_TRUE(desk().call_on_main([] {})); }

// A page call from the window `label`, answered as the page sees it.
inline headless::InvokeResult page_call(const std::string& key, const std::string& args_json = "{}",
                                        const std::string& label = "main") {
  auto answer = desk().invoke(label, key, args_json);
  if (answer.wait_for(10s) != std::future_status::ready) return {};
  return answer.get();
}

}  // namespace tessaryn::pageside
