/*
 * Runs the update in the background: it builds the updater, checks for a release, downloads it,
 * verifies its signature and hands it to the installer. Each step needs the one before, and the
 * first failure is logged and ends the run. The page's commands use the same download_update, so
 * both paths get bytes only after the signature check.
 */
#include "integrations/updater/updater_task.h"

#include <fmt/format.h>

#include "base/log.h"
#include "framework/runtime.h"
#include "integrations/updater/check_flight.h"
#include "integrations/updater/installer_launch.h"
#include "integrations/updater/minisign.h"

namespace tessaryn::updater {

// Gives no value for anything but decimal digits after at most one leading '+', so an empty text,
// a lone '+' and "12 " are all refused.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x21 && b <= 0x7E))) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum can't wrap: with total 1844674407370955161 a last digit
    // 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (total > (UINT64_MAX - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

// Either callback may be empty. The whole body is held in memory, limited by the installer bound
// given to the request options.
std::expected<std::vector<std::uint8_t>, UpdaterError> download_update(const Update& update,
                                                                       const ChunkProgressFn& on_chunk,
                                                                       const FinishFn& on_finish) {
  HeaderList headers = update.headers;
  if (!find_header(headers, "Accept")) headers.emplace_back("Accept", "application/octet-stream");
  const HttpOptions options = http_options(update.config, transfer_bounds().installer_bytes);

  std::vector<std::uint8_t> buffer;
  // The outer optional tells whether the header has been looked at, the inner one whether it gave
  // a usable length; so it is read once, at the first chunk.
  std::optional<std::optional<std::uint64_t>> total;
  auto head = http_get(update.download_url, headers, options, [&](const HttpHead& h, std::span<const std::uint8_t> chunk) {
    if (!total) {
      const auto length = find_header(h.headers, "Content-Length");
      total = length ? parse_content_length(*length) : std::nullopt;
    }
    if (on_chunk) on_chunk(chunk.size(), *total);
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
  });
  if (!head) return std::unexpected(http_failure(head.error()));
  if (head->status < 200 || head->status > 299) {
    const auto reason = status_reason(head->status);
    return std::unexpected(UpdaterError::with_text(
        UpdaterErrorKind::Network, fmt::format("Download request failed with status: {} {}", head->status,
                                               reason ? *reason : std::string_view("<unknown status code>"))));
  }
  // Marks the end of the transfer only; the signature check that follows can still fail.
  if (on_finish) on_finish();
  if (auto verified = verify_update_signature(buffer, update.signature, update.config.pubkey); !verified)
    return std::unexpected(verified.error());
  return buffer;
}

void updater_task(UpdaterTaskState state) {
  auto updater = get_updater(state.app);
  if (!updater) {
    base::eprint("[tessaryn-updater] not initialized: " + updater_error_debug_text(updater.error()));
    return;
  }
  // check_for_update also answers "no release" without a key, so without this test the log would
  // claim the application is up to date.
  if (updater->config.pubkey.empty()) {
    // No download could be verified: nothing is asked.
    base::eprint("[tessaryn-updater] no update key configured; updates are off");
    return;
  }
  // A check a page started meanwhile is shared, not asked for twice.
  auto checked = shared_check_for_update(*updater);
  if (!checked) {
    base::eprint("[tessaryn-updater] check failed: " + updater_error_debug_text(checked.error()));
    return;
  }
  if (!*checked) {
    base::eprint("[tessaryn-updater] up to date");
    return;
  }
  // Refers into checked, which must stay alive until the install is done.
  const Update& update = **checked;
  base::eprint("[tessaryn-updater] update available: " + update.version + " \u2014 downloading");
  auto bytes = download_update(
      update,
      [](std::uint64_t chunk, std::optional<std::uint64_t> total) {
        if (total) base::eprint(fmt::format("[tessaryn-updater] downloaded {}/{} bytes", chunk, *total));
      },
      [] { base::eprint("[tessaryn-updater] download finished, launching installer"); });
  if (!bytes) {
    base::eprint("[tessaryn-updater] install failed: " + updater_error_debug_text(bytes.error()));
    return;
  }
  auto installed = install_update(update, *bytes);
  if (!installed) base::eprint("[tessaryn-updater] install failed: " + updater_error_debug_text(installed.error()));
}

void spawn_updater_task(fw::AppHandle app) {
  // The task owns its state and moves it out when it runs, so it can run only once; the caller
  // doesn't wait for it.
  fw::detach_task(fw::spawn_task([state = UpdaterTaskState{std::move(app)}]() mutable { updater_task(std::move(state)); }));
}

}  // namespace tessaryn::updater
