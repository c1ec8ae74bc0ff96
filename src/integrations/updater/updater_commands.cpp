#include "integrations/updater/updater_commands.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "framework/bridge.h"
#include "integrations/updater/installer_launch.h"
#include "integrations/updater/update_check.h"
#include "integrations/updater/updater_task.h"

namespace tessaryn::updater {
namespace {

// Offered releases by id, with their downloaded bytes once there are some.
// An entry is dropped once it has been installed (or that failed), and the
// oldest ones when a page checks again and again without installing.
struct Pending {
  std::mutex mu;  // one download or install of this release at a time
  Update update;
  std::optional<std::vector<std::uint8_t>> bytes;
};
struct PendingTable {
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<Pending>> entries;
  std::uint64_t next = 1;
};
constexpr std::size_t kMaxPending = 8;
PendingTable& pending() {
  static PendingTable table;
  return table;
}

std::string format_date(const DateTime& t) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset_minutes == 0) return out + "Z";
  const int m = std::abs(t.offset_minutes);
  return out + fmt::format("{}{:02}:{:02}", t.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
}

fw::Reply failure(const UpdaterError& e) { return std::unexpected(updater_error_message(e)); }

fw::Reply check(fw::Invoke& call) {
  auto updater = get_updater(call.app());
  if (!updater) return failure(updater.error());
  auto checked = check_for_update(*updater);
  if (!checked) return failure(checked.error());
  if (!*checked) return nullptr;
  auto entry = std::make_shared<Pending>();
  entry->update = std::move(**checked);
  const Update& u = entry->update;
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  {
    auto& table = pending();
    std::lock_guard lock(table.mu);
    answer["rid"] = table.next;
    table.entries[table.next++] = entry;
    while (table.entries.size() > kMaxPending) table.entries.erase(table.entries.begin());
  }
  answer["currentVersion"] = u.current_version;
  answer["version"] = u.version;
  answer["date"] = u.date ? nlohmann::ordered_json(format_date(*u.date)) : nlohmann::ordered_json(nullptr);
  answer["body"] = u.body ? nlohmann::ordered_json(*u.body) : nlohmann::ordered_json(nullptr);
  answer["rawJson"] = raw_json_for_page(std::move(entry->update.raw_json));
  return answer;
}

std::expected<std::shared_ptr<Pending>, std::string> find_pending(const fw::Invoke& call) {
  auto rid = fw::take_number_arg(call, "rid");
  if (!rid) return std::unexpected(rid.error().text);
  const std::string unknown = "no offered update with this rid";
  // Only a whole number that an id can be is converted.
  if (!std::isfinite(*rid) || *rid < 1 || *rid > 9007199254740992.0 || std::trunc(*rid) != *rid)
    return std::unexpected(unknown);
  auto& table = pending();
  std::lock_guard lock(table.mu);
  auto it = table.entries.find(static_cast<std::uint64_t>(*rid));
  if (it == table.entries.end()) return std::unexpected(unknown);
  return it->second;
}

void drop_pending(const std::shared_ptr<Pending>& entry) {
  auto& table = pending();
  std::lock_guard lock(table.mu);
  std::erase_if(table.entries, [&](const auto& e) { return e.second == entry; });
}

// Both run with the entry's lock held.
std::optional<UpdaterError> download(Pending& entry) {
  auto bytes = download_update(entry.update, nullptr, nullptr);
  if (!bytes) return bytes.error();
  entry.bytes = std::move(*bytes);
  return std::nullopt;
}

fw::Reply install(Pending& entry) {
  if (!entry.bytes) return std::unexpected(std::string("the update has not been downloaded"));
  auto installed = install_update(entry.update, *entry.bytes);
  if (!installed) return failure(installed.error());
  return nullptr;
}

void register_async(const fw::AppHandle& app, std::string key, fw::Reply (*body)(fw::Invoke&)) {
  fw::register_plugin_command(app, std::move(key),
                              [body](fw::Invoke& call) { fw::respond_async(std::move(call), body); });
}

}  // namespace

void register_updater_commands(const fw::AppHandle& app) {
  register_async(app, "plugin:updater|check", check);
  register_async(app, "plugin:updater|download", [](fw::Invoke& call) -> fw::Reply {
    auto entry = find_pending(call);
    if (!entry) return std::unexpected(entry.error());
    std::lock_guard lock((*entry)->mu);
    if (auto e = download(**entry)) return failure(*e);
    return nullptr;
  });
  register_async(app, "plugin:updater|install", [](fw::Invoke& call) -> fw::Reply {
    auto entry = find_pending(call);
    if (!entry) return std::unexpected(entry.error());
    std::lock_guard lock((*entry)->mu);
    if (!(*entry)->bytes) return std::unexpected(std::string("the update has not been downloaded"));
    drop_pending(*entry);
    return install(**entry);
  });
  register_async(app, "plugin:updater|download_and_install", [](fw::Invoke& call) -> fw::Reply {
    auto entry = find_pending(call);
    if (!entry) return std::unexpected(entry.error());
    std::lock_guard lock((*entry)->mu);
    drop_pending(*entry);
    if (auto e = download(**entry)) return failure(*e);
    return install(**entry);
  });
}

}  // namespace tessaryn::updater
