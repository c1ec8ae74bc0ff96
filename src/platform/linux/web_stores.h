// The web engine keeps a site's page storage in its network process, which
// writes what a page stored a moment later, and when the program that
// started it ends, only then. A copy of the program started as an earlier one
// ends (a restart, a launch just after closing) would otherwise open the
// stores before the earlier engine has written them, and its pages would not
// see what was stored last.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>

namespace tessaryn::linux_backend {

// Waits, no longer than `limit`, until no process other than this one that
// is named as the engine names its network process has a file open inside
// one of `folders`; false when one still has at the end.
bool wait_until_stores_released(std::span<const std::filesystem::path> folders, std::chrono::milliseconds limit);

}  // namespace tessaryn::linux_backend
