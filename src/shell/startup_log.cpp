#include "shell/startup_log.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/os.h"

namespace tessaryn::shell {

std::string format_log_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
  if (since_epoch.count() < 0) return "0";
  const auto secs = duration_cast<seconds>(since_epoch);
  const auto millis = duration_cast<milliseconds>(since_epoch - secs);
  return fmt::format("{}.{:03}", secs.count(), millis.count());
}

void startup_log(const fw::AppHandle& app, std::string_view message) {
  auto path = fw::resolve_app_path(app, "startup.log", fw::BaseDirectory::AppLocalData);
  if (!path) return;
  // Append only, to a regular file: the folder is never created here, so on a
  // first start the line may be lost, and whatever else stands at the path
  // (a FIFO, a device) is left alone; the echo below still happens.
  os::append_to_regular_file(
      *path, fmt::format("[{}] {}\n", format_log_timestamp(std::chrono::system_clock::now()), message));
  base::eprint(fmt::format("[tessaryn-startup] {}", message));
}

void show_fatal_error(std::string_view message) {
  base::eprint(fmt::format("[tessaryn-startup] FATAL: {}", message));
  fw::message_box(message, "Tessaryn", fw::kMbIconError);
}

}  // namespace tessaryn::shell
