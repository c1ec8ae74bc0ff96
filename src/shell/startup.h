// Process start: assembling the application, building its context off the
// main thread, building and running it; the setup hook that opens the site.
#pragma once

#include "framework/app.h"
#include "framework/error.h"

namespace tessaryn::shell {

// The whole life of the process on the main thread; never returns.
[[noreturn]] void run();

// The setup hook: runs once on the main thread when the event loop is ready.
fw::Result<void> setup(fw::App& app);

// The process entry: records the arguments and runs the shell. A fatal error
// that escapes on the main thread ends the process with 101.
int process_entry(int argc, char** argv);

}  // namespace tessaryn::shell
