#include "site/site_channel.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "framework/error.h"
#include "platform/os.h"

namespace tessaryn::site {
namespace {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

std::string normalize_channel(std::string_view text) { return base::ascii_lower(base::trim_unicode_whitespace(text)); }

bool is_channel_word(std::string_view word) { return word == "production" || word == "canary"; }

// The file holds one word and a line feed; anything much longer is not a
// channel file.
constexpr std::size_t kMaxChannelFileBytes = 4096;

// Writes `content` to a file beside `path` and renames it over `path`, so the
// file holds either its old content or the whole new one, never a part. On
// failure the old file is left as it was and the temporary file is removed.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  // Whatever stands at the temporary path goes first: a FIFO left there would
  // hold the open below for good.
  std::error_code stale;
  std::filesystem::remove(temp, stale);
  std::FILE* file = std::fopen(temp.string().c_str(), "wb");
  if (file == nullptr) return std::unexpected(os_error_text(errno));
  auto failed = [&](int code) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(os_error_text(code));
  };
  if (std::fwrite(content.data(), 1, content.size(), file) != content.size() || std::fflush(file) != 0) {
    const int write_errno = errno;
    std::fclose(file);
    return failed(write_errno);
  }
  if (std::fclose(file) != 0) return failed(errno);
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) return failed(ec.value());
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> site_channel_path(const fw::AppHandle& app) {
  auto path = fw::resolve_app_path(app, kSiteChannelFile, fw::BaseDirectory::AppLocalData);
  if (!path) return std::unexpected(path.error().text);
  return *std::move(path);
}

std::optional<std::string> parse_site_channel(std::string_view text) {
  if (base::utf8_lossy(text) != text) return std::nullopt;
  std::string word = normalize_channel(text);
  if (!is_channel_word(word)) return std::nullopt;
  return word;
}

std::optional<std::string> read_site_channel(const fw::AppHandle& app) {
  auto path = site_channel_path(app);
  if (!path) return std::nullopt;
  // Whatever is at the path, this read neither waits nor grows: anything but a
  // regular file of a few bytes (a folder, a FIFO, a device, a large file)
  // counts as no word, as a file that cannot be read does.
  auto content = os::read_small_regular_file(*path, kMaxChannelFileBytes);
  if (!content) return std::nullopt;
  return parse_site_channel(*content);
}

std::expected<std::string, std::string> get_desktop_site_channel(const fw::AppHandle& app) {
  return read_site_channel(app) == "canary" ? "canary" : "production";
}

std::expected<void, std::string> set_desktop_site_channel(const fw::AppHandle& app, std::string_view channel) {
  const std::string word = normalize_channel(channel);
  if (!is_channel_word(word)) return std::unexpected("channel must be production or canary");
  auto path = site_channel_path(app);
  if (!path) return std::unexpected(path.error());
  if (path->has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
  }
  if (auto written = replace_file(*path, word + "\n"); !written) return written;
  return restart_with_filtered_args(app);
}

std::vector<std::string> filtered_relaunch_args(const std::vector<std::string>& process_args) {
  std::vector<std::string> kept;
  for (std::size_t i = 1; i < process_args.size(); ++i) {
    const std::string folded = base::ascii_lower(base::trim_unicode_whitespace(process_args[i]));
    if (!folded.starts_with("tessaryn:")) kept.push_back(process_args[i]);
  }
  return kept;
}

std::expected<void, std::string> restart_with_filtered_args(const fw::AppHandle& app) {
  auto restarted = fw::relaunch_app(app, filtered_relaunch_args(fw::process_args()));
  if (!restarted) return std::unexpected(restarted.error().text);
  return {};
}

}  // namespace tessaryn::site
