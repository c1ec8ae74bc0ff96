// The dispatcher's command table and its argument reading.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/dispatcher.h"

namespace tessaryn::shell {
namespace {

// A call as the bridge hands it over; no window is needed to read JSON keys.
fw::Invoke call(std::string name, nlohmann::json args, bool raw = false) {
  // `raw` says that the arguments came as bytes instead of JSON keys. It is set separately from
  // the value, so a caller passing `nlohmann::json::binary` must set it too.
  return fw::Invoke(std::move(name), std::move(args), raw, fw::WebviewWindow(nullptr), fw::PageOrigin{}, nullptr);
}

// The two names found here are the shortest and the longest of the commands, at 11 and 33
// characters, so both ends of the lookup's length range are touched.
TEST(DispatcherTable, NamesMatchWholeAndCaseSensitive) {
  EXPECT_NE(find_command("restart_app"), nullptr);
  EXPECT_NE(find_command("ensure_radio_presence_hud_overlay"), nullptr);
  // Near misses on each side: `restart_ap` is one character below the shortest name and the
  // overlay name with an `x` one above the longest. `restart_appx` has a permitted length, so only
  // comparing the text can refuse it.
  for (const char* name : {"Restart_app", "RESTART_APP", "restart_app ", " restart_app", "restart_ap", "restart_appx",
                           "", "plugin:shell|open", "ensure_radio_presence_hud_overlayx", "setup"})
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
}

// Every row of the table is found by its own name: no row is hidden by the
// lookup's length bounds or shadowed by an earlier row of the same name.
TEST(DispatcherTable, EveryRowIsFoundByItsName) {
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(command_table().empty());
  std::set<std::string_view> names;
  for (const auto& spec : command_table()) {
    // Addresses are compared, not contents: the lookup must return the row inside the table
    // itself, and `command_table()` must refer to the same storage on every call.
    EXPECT_EQ(find_command(spec.name), &spec) << spec.name;
    EXPECT_TRUE(names.insert(spec.name).second) << "twice in the table: " << spec.name;
  }
}

// Every command by name and where it runs: the overlay shows, toggles and
// hides that build or wait for windows run as tasks; the rest on the main thread.
TEST(DispatcherTable, WhichCommandsRunAsTasksAndWhichOnTheMainThread) {
  // A new command has to be added to this set or the next one, or the comparisons below fail. That
  // makes the choice of thread a deliberate step.
  const std::set<std::string_view> tasks = {
      "ensure_gps_hud_overlay",    "ensure_location_hud_overlay", "ensure_signal_hud_overlay",
      "ensure_bodycam_hud_overlay", "ensure_dispatch_hud_overlay", "ensure_radio_presence_hud_overlay",
      "ensure_phone_overlay",      "toggle_mini_mdt_overlay",     "toggle_radio_overlay",
      "toggle_phone_overlay",      "toggle_mdt_device_overlay",   "toggle_veskar_lens_overlay",
      "hide_radio_overlay",        "hide_phone_overlay",          "hide_mdt_device_overlay",
      "focus_phone_overlay"};
  // The verb in a name does not decide where it runs: `hide_radio_overlay` is a task but
  // `hide_gps_hud_overlay` is not, and the lens overlay is toggled as a task but closed on the
  // main thread.
  const std::set<std::string_view> on_main = {
      "restart_app",              "open_system_url",           "open_discord_login_external",
      "detect_vehicle_hud_ui",    "ensure_macos_media_devices", "close_veskar_lens_overlay",
      "hide_gps_hud_overlay",     "hide_signal_hud_overlay",   "get_desktop_site_channel",
      "set_desktop_site_channel", "focus_main_window",         "is_roblox_foreground",
      "sync_radio_ptt_key",       "sync_overlay_toggle_keys",  "sync_overlay_window_scales",
      "set_discord_activity",     "clear_discord_activity",    "hide_bodycam_hud_overlay",
      "hide_dispatch_hud_overlay", "hide_location_hud_overlay", "hide_radio_presence_hud_overlay"};
  const auto& table = command_table();
  std::set<std::string_view> seen_tasks, seen_main;
  for (const auto& spec : table) {
    (spec.runs == RunsOn::Task ? seen_tasks : seen_main).insert(spec.name);
    // Task commands read the application handle first, then at most one more key.
    if (spec.runs == RunsOn::Task) {
      // This must be an ASSERT, because calling `front()` on an empty list in the next check would
      // be undefined.
      ASSERT_FALSE(spec.args.empty()) << spec.name;
      EXPECT_EQ(spec.args.front().kind, ArgKind::App) << spec.name;
      EXPECT_LE(spec.args.size(), 2u) << spec.name;
    }
  }
  // Comparing whole sets catches a missing command, an unexpected one and one that has moved to
  // the other side.
  EXPECT_EQ(seen_tasks, tasks);
  EXPECT_EQ(seen_main, on_main);
  // Sets swallow duplicates, so the row count is checked as well: 16 tasks and 21 main-thread
  // commands make 37 rows.
  EXPECT_EQ(table.size(), tasks.size() + on_main.size()) << "a name appears twice";
  for (const char* no_args : {"is_roblox_foreground", "clear_discord_activity"})
    EXPECT_TRUE(find_command(no_args)->args.empty()) << no_args;
  const auto& activity = find_command("set_discord_activity")->args;
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity.front().key, "payload");
}

// Reading goes through the keys in the order of the spec and stops at the first failure, whose
// text names both the key and the command.
TEST(DispatcherTable, ArgumentKindsAndTheirErrors) {
  // The spec is made up for this test and is not in the table, which works because the reader gets
  // the spec directly. Its handler is null, since nothing here runs the command. The order of the
  // keys fixes both the order of reading and the positions of the values checked at the end.
  const CommandSpec spec{"some_command_x", RunsOn::Main,
                         {{"key", ArgKind::Text},
                          {"label", ArgKind::OptionalText},
                          {"mdtScale", ArgKind::Number},
                          {"height", ArgKind::OptionalNumber},
                          {"focus", ArgKind::OptionalBool},
                          {"payload", ArgKind::Payload}},
                         nullptr};
  const auto err = [](std::string key, std::string reason) {
    return "invalid args `" + key + "` for command `some_command_x`: " + reason;
  };
  // The two ways of leaving out an optional value are both present: `label` is null and `height`
  // is absent. `mdtScale` is a JSON integer on purpose, to show that a number key accepts it and
  // gives a double.
  const nlohmann::json good = {{"key", "f9"}, {"label", nullptr}, {"mdtScale", 1}, {"focus", true}, {"payload", {1}}};
  // Both helpers change a copy of the good arguments, so each row differs from a valid call in one
  // member and its error can have no other cause.
  const auto with = [&](const char* member, nlohmann::json value) {
    auto args = good;
    args[member] = std::move(value);
    return args;
  };
  const auto without = [&](const char* member) {
    auto args = good;
    args.erase(member);
    return args;
  };
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string error;
  };
  // Required keys tell absence from null: a missing `key` is reported as missing, a null one as a
  // wrong type. The row with only a bad `label` would fail twice, yet the error is about `key`,
  // which comes first. An array has no keys, so it reads like an object lacking the first one.
  const Case cases[] = {
      {"missing text", without("key"), err("key", "command some_command_x missing required key key")},
      {"null text", with("key", nullptr), err("key", "invalid type: null, expected a string")},
      {"number as text", with("key", 5), err("key", "invalid type: integer `5`, expected a string")},
      {"optional text of another kind", with("label", 3), err("label", "invalid type: integer `3`, expected a string")},
      {"numeric string as number", with("mdtScale", "1.5"),
       err("mdtScale", "invalid type: string \"1.5\", expected f64")},
      {"missing number", without("mdtScale"), err("mdtScale", "command some_command_x missing required key mdtScale")},
      {"string as optional number", with("height", "280"),
       err("height", "invalid type: string \"280\", expected f64")},
      {"number as optional boolean", with("focus", 1), err("focus", "invalid type: integer `1`, expected a boolean")},
      {"missing payload", without("payload"), err("payload", "command some_command_x missing required key payload")},
      {"first failure only", nlohmann::json{{"label", 3}},
       err("key", "command some_command_x missing required key key")},
      {"arguments not an object", nlohmann::json::array({"f9"}),
       err("key", "command some_command_x missing required key key")},
  };
  for (const auto& c : cases) {
    auto invoke = call("some_command_x", c.args);
    auto read = read_command_args(invoke, spec);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(fw::error_text(read.error()), c.error) << c.name;
  }

  // A bytes payload has no keys to look up, so it fails at the first key with a message of its own
  // instead of the missing-key one.
  auto bytes = call("some_command_x", nlohmann::json::binary({1, 2}), true);
  auto raw = read_command_args(bytes, spec);
  ASSERT_FALSE(raw);
  EXPECT_EQ(fw::error_text(raw.error()),
            err("key", "command some_command_x expected a value for key key but the IPC call used a bytes payload"));

  auto invoke = call("some_command_x", good);
  auto read = read_command_args(invoke, spec);
  ASSERT_TRUE(read);
  const auto& v = *read;
  // Values are read by position, and `std::get` throws if the stored type differs from the one
  // asked for. Each line therefore checks the type chosen for an argument kind as well as its
  // value.
  EXPECT_EQ(std::get<std::string>(v[0]), "f9");
  EXPECT_EQ(std::get<std::optional<std::string>>(v[1]), std::nullopt);
  EXPECT_EQ(std::get<double>(v[2]), 1.0);
  EXPECT_EQ(std::get<std::optional<double>>(v[3]), std::nullopt);
  EXPECT_EQ(std::get<std::optional<bool>>(v[4]), true);
  // `nlohmann::json({1})` is an array holding 1, the same as the braces in `good` produce, and the
  // payload arrives unconverted.
  EXPECT_EQ(std::get<nlohmann::json>(v[5]), nlohmann::json({1}));
}

// With no keys to read there is nothing to refuse: unknown members are ignored, and even a bytes
// payload, an error for a spec with keys, succeeds with an empty list.
TEST(DispatcherTable, CommandsWithoutKeysReadNothing) {
  const auto& spec = *find_command("clear_discord_activity");
  for (auto&& [args, raw] : {std::pair{nlohmann::json::object(), false}, std::pair{nlohmann::json{{"x", 1}}, false},
                             std::pair{nlohmann::json::binary({7}), true}}) {
    auto invoke = call("clear_discord_activity", args, raw);
    auto read = read_command_args(invoke, spec);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->empty());
  }
}

}  // namespace
}  // namespace tessaryn::shell
