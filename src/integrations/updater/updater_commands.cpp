#include "integrations/updater/updater_commands.h"

#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "framework/bridge.h"
#include "framework/runtime.h"
#include "integrations/updater/check_flight.h"
#include "integrations/updater/installer_launch.h"
#include "integrations/updater/update_check.h"
#include "integrations/updater/updater_task.h"

namespace tessaryn::updater {
namespace {

// Offered releases by id, with their downloaded bytes once there are some.
// An entry is dropped once it has been installed (or that failed), and the
// oldest ones when a page checks again and again without installing. Only
// the lane below downloads or installs, so one entry is used by one at a time.
struct Pending {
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

// The page's update commands run one at a time on this lane, each as a task
// of the worker pool: however many calls wait on a slow endpoint, they hold
// one worker between them, and the overlays' commands still find theirs.
struct Lane {
  std::mutex mu;
  std::deque<fw::Task> work;
  bool active = false;
};
Lane& lane() {
  static Lane l;
  return l;
}

void run_next_on_lane();

void schedule_lane() { fw::detach_task(fw::spawn_task([] { run_next_on_lane(); })); }

void run_next_on_lane() {
  auto& l = lane();
  fw::Task work;
  {
    std::lock_guard lock(l.mu);
    work = std::move(l.work.front());
    l.work.pop_front();
  }
  // The next piece is started when this one ends, however it ends.
  struct Next {
    ~Next() {
      auto& l = lane();
      {
        std::lock_guard lock(l.mu);
        if (l.work.empty()) {
          l.active = false;
          return;
        }
      }
      schedule_lane();
    }
  } next;
  work();
}

void post_to_lane(fw::Task work) {
  auto& l = lane();
  {
    std::lock_guard lock(l.mu);
    l.work.push_back(std::move(work));
    if (std::exchange(l.active, true)) return;
  }
  schedule_lane();
}

// The page's answer to one check, with an entry of its own for the offer.
fw::Reply check_answer(const CheckOutcome& checked) {
  if (!checked) return failure(checked.error());
  if (!*checked) return nullptr;
  auto entry = std::make_shared<Pending>();
  entry->update = **checked;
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

// A check joins the one under way (the update task's or another page's) and
// is answered with its outcome; only the first of them asks the endpoint.
void check(fw::Invoke& call) {
  const fw::AppHandle app = call.app();
  auto& flight = update_check_flight();
  const bool first = flight.join([call = std::move(call)](const CheckOutcome& checked) {
    fw::resolve_invoke(call, check_answer(checked));
  });
  if (!first) return;
  post_to_lane([app] {
    update_check_flight().run([&app]() -> CheckOutcome {
      auto updater = get_updater(app);
      if (!updater) return std::unexpected(updater.error());
      return check_for_update(*updater);
    });
  });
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

// A command whose body runs on the lane and answers the call.
void register_on_lane(const fw::AppHandle& app, std::string key, fw::Reply (*body)(fw::Invoke&)) {
  fw::register_plugin_command(app, std::move(key), [body](fw::Invoke& call) {
    post_to_lane([call = std::move(call), body]() mutable { fw::resolve_invoke(call, body(call)); });
  });
}

}  // namespace

void register_updater_commands(const fw::AppHandle& app) {
  fw::register_plugin_command(app, "plugin:updater|check", check);
  register_on_lane(app, "plugin:updater|download", [](fw::Invoke& call) -> fw::Reply {
    auto entry = find_pending(call);
    if (!entry) return std::unexpected(entry.error());
    if (auto e = download(**entry)) return failure(*e);
    return nullptr;
  });
  register_on_lane(app, "plugin:updater|install", [](fw::Invoke& call) -> fw::Reply {
    auto entry = find_pending(call);
    if (!entry) return std::unexpected(entry.error());
    if (!(*entry)->bytes) return std::unexpected(std::string("the update has not been downloaded"));
    drop_pending(*entry);
    return install(**entry);
  });
  register_on_lane(app, "plugin:updater|download_and_install", [](fw::Invoke& call) -> fw::Reply {
    auto entry = find_pending(call);
    if (!entry) return std::unexpected(entry.error());
    drop_pending(*entry);
    if (auto e = download(**entry)) return failure(*e);
    return install(**entry);
  });
}

}  // namespace tessaryn::updater
