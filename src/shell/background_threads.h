// The shell's two background threads: the hotkey poll of the main page's
// settings and the delayed start of the update task.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace tessaryn::shell {

inline constexpr std::chrono::seconds HOTKEY_POLL_PERIOD{1};
inline constexpr std::chrono::seconds UPDATER_START_DELAY{45};

// The script the poll evaluates in the main page. It answers null unless the
// page's origin is `site_origin` (the serialised origin of the site URL), so
// a sign-in page of another origin never supplies settings; else the page's
// answer from the function below.
std::string hotkey_poll_script(std::string_view site_origin);

// The part of the main window's initialization script that gives each of its
// pages the function answering the poll: the settings read from the page
// storage (with the defaults) as JSON text, the same text again while the
// stored values are unchanged. Each second's evaluation is then a call of a
// few bytes.
std::string hotkey_poll_page_function();

// The answer of one poll, as the framework delivered it, for the input hooks.
void on_hotkey_poll_result(const fw::AppHandle& app, const std::string& result);

// Thread bodies; each owns its handle. The poll never returns.
[[noreturn]] void hotkey_poll_loop(fw::AppHandle app);
void delayed_updater_start(fw::AppHandle app);

// How the update delay waits: the real clock unless a test puts its own in
// (none puts the real one back).
using DelaySleep = void (*)(std::chrono::nanoseconds);
void set_updater_delay_sleep(DelaySleep sleep);

}  // namespace tessaryn::shell
