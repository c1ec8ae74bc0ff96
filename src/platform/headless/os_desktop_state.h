// Internal to the headless OS facade: the fake desktop's state under one lock
// (windows, hooks, raw input, failures, the call log, pipes, programs
// started), and the helpers its parts share. The parts: os_desktop.cpp (the
// state, failures, call log, error texts), os_window_records.cpp, os_input.cpp,
// os_pipes.cpp, os_shell.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/headless/locked_fields.h"
#include "platform/headless/os_desktop.h"
#include "platform/os.h"

namespace tessaryn::headless {

using namespace os;

inline constexpr HINSTANCE kExeModule = 0x140000000;
inline constexpr HINSTANCE kNtdllModule = 0x7FFC00000000;

// The system's texts as FormatMessageW gives them, line break included.
const std::map<std::uint32_t, std::u16string>& default_system_messages();

// The procedure every window starts with: it records what reaches it.
LRESULT desktop_window_proc(HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam);

struct Window {
  bool destroyed = false;
  LONG_PTR ex_style = 0;
  WNDPROC proc = &desktop_window_proc;
  std::optional<std::uint8_t> alpha;
  std::uint32_t color_key = 0;
  std::uint32_t layered_flags = 0;
  std::u16string title;
  HWND parent = 0;
  std::vector<WindowMessage> delivered;
};

struct Hook {
  HHOOK handle = 0;
  int id = 0;
  HOOKPROC proc = nullptr;
};

struct Failure {
  OsFn fn;
  std::uint32_t code;
  std::optional<std::intptr_t> selector;
  int remaining;
};

struct Pipe {
  std::shared_ptr<DiscordPipeEnd> end;
  std::uint64_t connection = 0;
};

struct State {
  mutable std::mutex mu;
  MainThreadRunner runner;
  std::map<HWND, Window> windows;
  HWND foreground = 0;
  std::vector<Hook> hooks;  // newest first
  HHOOK next_hook = 0x1000;
  std::vector<RAWINPUTDEVICE> registrations;
  std::map<HRAWINPUT, std::vector<std::byte>> raw_reports;
  HRAWINPUT next_raw = 0x5000;
  std::vector<Failure> failures;
  std::map<std::uint32_t, std::u16string> system_messages = default_system_messages();
  std::map<std::uint32_t, std::u16string> ntdll_messages;
  bool ntdll_loaded = true;
  std::vector<OsCall> calls;
  std::map<unsigned, std::shared_ptr<DiscordPipeEnd>> listeners;
  std::map<PipeHandle, Pipe> pipes;
  PipeHandle next_pipe = 0x9000;
  std::vector<ShellExecution> shell_executions;
  bool starts_windows_programs = true;

  // The window record for a handle; null for 0 or a destroyed window.
  Window* window(HWND hwnd) {
    if (hwnd == 0) return nullptr;
    Window& w = windows[hwnd];
    return w.destroyed ? nullptr : &w;
  }
  void log(std::string function, std::vector<std::intptr_t> args) {
    calls.push_back(OsCall{std::move(function), std::move(args)});
  }
  // The injected failure for this call, if any (consumed).
  std::optional<std::uint32_t> take_failure(OsFn fn, std::optional<std::intptr_t> selector = std::nullopt) {
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->fn != fn) continue;
      if (it->selector && (!selector || *it->selector != *selector)) continue;
      const std::uint32_t code = it->code;
      if (--it->remaining <= 0) failures.erase(it);
      return code;
    }
    return std::nullopt;
  }
};

// The one desktop.
State& state();

// The thread's last error, as GetLastError gives it.
inline thread_local std::uint32_t t_last_error = 0;

// `value`, with `code` as the thread's last error.
template <class T>
T fail_with(std::uint32_t code, T value) {
  t_last_error = code;
  return value;
}

// The hook chain being run on this thread (innermost last).
struct ChainFrame {
  std::vector<Hook> chain;
  std::size_t index = 0;
  bool passed_on = false;
};
inline thread_local std::vector<ChainFrame*> t_frames;

// Runs `fn` on the main thread (or here, with no runner) and waits for it.
template <class F>
auto on_main(F fn) -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  MainThreadRunner runner;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    runner = s.runner;
  }
  if (!runner) return fn();
  std::promise<R> done;
  std::future<R> result = done.get_future();
  const bool sent = runner([fn = std::move(fn), done = std::move(done)]() mutable { done.set_value(fn()); });
  if (!sent) return std::nullopt;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the task was dropped unrun
  }
}

}  // namespace tessaryn::headless

namespace tessaryn::os {
// The facade's calls reach the desktop by these names.
using headless::fail_with;
using headless::OsFn;
using headless::state;
}  // namespace tessaryn::os
