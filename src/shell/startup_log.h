// The start-up log ("startup.log" in the per-user data folder) and the fatal
// error box, both usable before any page exists.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace tessaryn::shell {

// Appends "[<time stamp>] <message>\n" to the log (never creating its folder)
// and echoes "[tessaryn-startup] <message>" to standard error. Leaves no trace
// at all when the data folder cannot be determined.
void startup_log(const fw::AppHandle& app, std::string_view message);

// Writes "[tessaryn-startup] FATAL: <message>" to standard error, then shows a
// blocking error box captioned "Tessaryn".
void show_fatal_error(std::string_view message);

// Seconds since the Unix epoch, '.', three-digit milliseconds (truncated);
// "0" for a time before the epoch.
std::string format_log_timestamp(std::chrono::system_clock::time_point when);

}  // namespace tessaryn::shell
