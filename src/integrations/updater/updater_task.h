// The unattended self-update: once per run, check, download into memory,
// verify and hand the installer to the launch, reporting each stage on
// standard error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "integrations/updater/update_check.h"
#include "integrations/updater/updater_error.h"

namespace tessaryn::updater {

struct UpdaterTaskState {
  fw::AppHandle app;
};

// Runs the whole update on the calling thread; a check already under way
// (a page's) is waited for rather than asked for again.
void updater_task(UpdaterTaskState state);
// Starts updater_task on the worker pool and lets it go.
void spawn_updater_task(fw::AppHandle app);

using ChunkProgressFn = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;
using FinishFn = std::function<void()>;

// The installer's bytes, downloaded and then checked against the update's
// signature and the configured public key.
std::expected<std::vector<std::uint8_t>, UpdaterError> download_update(const Update& update,
                                                                       const ChunkProgressFn& on_chunk,
                                                                       const FinishFn& on_finish);

// The announced total from a Content-Length value: an unsigned 64-bit
// decimal with at most one leading '+', nothing else.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace tessaryn::updater
