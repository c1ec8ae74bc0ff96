/*
 * Answers commands invoked by name from a fixed table. dispatch_command looks up the row,
 * run_command either runs it at once or hands it to an asynchronous task, and run_body reads the
 * arguments the row declares before calling its body. The bodies are thin adapters: they pick
 * arguments by position and turn the result of another subsystem into a reply. The table is built
 * once and stays unchanged, and the rest of the code keeps pointers and references into it.
 */
#include "shell/dispatcher.h"

#include <algorithm>
#include <utility>

#include "input/game_foreground.h"
#include "input/hook_binding.h"
#include "input/overlay_scale_sync.h"
#include "integrations/discord/discord_presence.h"
#include "overlays/hud_commands.h"
#include "overlays/hud_hide.h"
#include "overlays/overlay_commands.h"
#include "overlays/toggles.h"
#include "shell/main_window.h"
#include "shell/shell_commands.h"
#include "site/site_channel.h"
#include "site/system_url.h"

namespace tessaryn::shell {
namespace {

// Rows whose body calls app_of must list this first, because app_of takes the front argument
// without looking at its key.
constexpr ArgSpec kApp{"app", ArgKind::App};

const fw::AppHandle& app_of(CommandArgs& args) { return std::get<fw::AppHandle>(args.front()); }

// The index follows the row's argument list, with kApp counted as 0, so the first named argument
// after it is 1. T must be exactly the type stored for the kind, such as
// std::optional<std::string> for OptionalText; a wrong type or index throws. The reference points
// into `args` and lives no longer than it.
template <class T>
T& arg_at(CommandArgs& args, std::size_t index) {
  return std::get<T>(args.at(index));
}

// For commands with nothing to report: success becomes a JSON null, and a failure passes its text
// on unchanged.
CommandReply null_reply(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return nullptr;
}

// Bodies of later subsystems (overlay ensure/toggle/focus tasks, input hooks,
// Discord presence) are wired in here, each in its own row, as they arrive;
// until then a row without a body is declined like an unknown name.
std::vector<CommandSpec> make_table() {
  using enum RunsOn;
  using K = ArgKind;
  // Each row gives the name, where it runs, the arguments in reading order and the body.
  // Reordering a row's arguments means changing the indexes in its body as well; where the types
  // are equal, as with the three toggle keys, a mix-up compiles and runs unnoticed. A new name
  // must also fit the length bounds below the table, or find_command will not find it.
  return {
      {"restart_app", Main, {kApp},
       [](CommandArgs& a) { return null_reply(restart_app(app_of(a))); }},
      {"open_system_url", Main, {kApp, {"url", K::Text}},
       [](CommandArgs& a) { return null_reply(site::open_system_url(app_of(a), arg_at<std::string>(a, 1))); }},
      {"open_discord_login_external", Main, {kApp, {"url", K::Text}},
       [](CommandArgs& a) {
         return null_reply(open_discord_login_external(app_of(a), arg_at<std::string>(a, 1)));
       }},
      {"detect_vehicle_hud_ui", Main, {kApp},
       [](CommandArgs& a) -> CommandReply { return to_json(detect_vehicle_hud_ui(app_of(a))); }},
      {"ensure_macos_media_devices", Main, {kApp, {"label", K::OptionalText}},
       [](CommandArgs& a) -> CommandReply {
         // This call gives no result to convert, so the body supplies the null reply itself.
         ensure_macos_media_devices(app_of(a), arg_at<std::optional<std::string>>(a, 1));
         return nullptr;
       }},
      {"close_veskar_lens_overlay", Main, {kApp},
       [](CommandArgs& a) { return null_reply(close_veskar_lens_overlay(app_of(a))); }},
      {"hide_gps_hud_overlay", Main, {kApp},
       [](CommandArgs& a) { return null_reply(overlays::hide_gps_hud_overlay(app_of(a))); }},
      {"hide_signal_hud_overlay", Main, {kApp},
       [](CommandArgs& a) { return null_reply(overlays::hide_signal_hud_overlay(app_of(a))); }},
      {"get_desktop_site_channel", Main, {kApp},
       [](CommandArgs& a) -> CommandReply {
         // Unlike the setter, this replies with the channel value on success, so null_reply does
         // not fit.
         auto channel = site::get_desktop_site_channel(app_of(a));
         if (!channel) return std::unexpected(channel.error());
         return *channel;
       }},
      {"set_desktop_site_channel", Main, {kApp, {"channel", K::Text}},
       [](CommandArgs& a) { return null_reply(site::set_desktop_site_channel(app_of(a), arg_at<std::string>(a, 1))); }},
      {"focus_main_window", Main, {kApp},
       [](CommandArgs& a) { return null_reply(focus_main_window(app_of(a))); }},
      {"is_roblox_foreground", Main, {}, [](CommandArgs&) -> CommandReply { return input::is_roblox_foreground(); }},
      {"sync_radio_ptt_key", Main, {kApp, {"key", K::Text}},
       [](CommandArgs& a) { return null_reply(input::sync_radio_ptt_key(app_of(a), arg_at<std::string>(a, 1))); }},
      {"sync_overlay_toggle_keys", Main,
       {kApp, {"mdtKey", K::Text}, {"radioKey", K::Text}, {"phoneKey", K::Text}},
       [](CommandArgs& a) {
         return null_reply(input::sync_overlay_toggle_keys(app_of(a), arg_at<std::string>(a, 1),
                                                           arg_at<std::string>(a, 2), arg_at<std::string>(a, 3)));
       }},
      {"sync_overlay_window_scales", Main,
       {kApp, {"mdtScale", K::Number}, {"radioScale", K::Number}, {"phoneScale", K::Number}},
       [](CommandArgs& a) -> CommandReply {
         input::sync_overlay_window_scales(app_of(a), arg_at<double>(a, 1), arg_at<double>(a, 2), arg_at<double>(a, 3));
         return nullptr;
       }},
      {"set_discord_activity", Main, {{"payload", K::Payload}},
       [](CommandArgs& a) { return discord::invoke_set_discord_activity(arg_at<nlohmann::json>(a, 0)); }},
      {"clear_discord_activity", Main, {},
       [](CommandArgs&) -> CommandReply {
         // The row declares no arguments, so the vector is empty here and app_of must not be used.
         discord::clear_discord_activity();
         return nullptr;
       }},
      {"hide_bodycam_hud_overlay", Main, {kApp},
       [](CommandArgs& a) { return null_reply(overlays::hide_bodycam_hud_overlay(app_of(a))); }},
      {"hide_dispatch_hud_overlay", Main, {kApp},
       [](CommandArgs& a) { return null_reply(overlays::hide_dispatch_hud_overlay(app_of(a))); }},
      {"hide_location_hud_overlay", Main, {kApp},
       [](CommandArgs& a) { return null_reply(overlays::hide_location_hud_overlay(app_of(a))); }},
      {"hide_radio_presence_hud_overlay", Main, {kApp},
       [](CommandArgs& a) { return null_reply(overlays::hide_radio_presence_hud_overlay(app_of(a))); }},
      {"ensure_gps_hud_overlay", Task, {kApp},
       [](CommandArgs& a) { return overlays::overlay_reply(overlays::ensure_gps_hud_overlay(app_of(a))); }},
      {"ensure_location_hud_overlay", Task, {kApp},
       [](CommandArgs& a) { return overlays::overlay_reply(overlays::ensure_location_hud_overlay(app_of(a))); }},
      {"ensure_signal_hud_overlay", Task, {kApp},
       [](CommandArgs& a) { return overlays::overlay_reply(overlays::ensure_signal_hud_overlay(app_of(a))); }},
      {"ensure_bodycam_hud_overlay", Task, {kApp},
       [](CommandArgs& a) { return overlays::overlay_reply(overlays::ensure_bodycam_hud_overlay(app_of(a))); }},
      {"ensure_dispatch_hud_overlay", Task, {kApp},
       [](CommandArgs& a) { return overlays::overlay_reply(overlays::ensure_dispatch_hud_overlay(app_of(a))); }},
      {"ensure_radio_presence_hud_overlay", Task, {kApp, {"height", K::OptionalNumber}},
       [](CommandArgs& a) {
         // The optional is passed on as it is, which leaves the meaning of a missing height to the
         // overlay function.
         return overlays::overlay_reply(
             overlays::ensure_radio_presence_hud_overlay(app_of(a), arg_at<std::optional<double>>(a, 1)));
       }},
      {"ensure_phone_overlay", Task, {kApp, {"focus", K::OptionalBool}},
       [](CommandArgs& a) {
         return overlays::overlay_reply(
             overlays::ensure_phone_overlay(app_of(a), arg_at<std::optional<bool>>(a, 1)));
       }},
      {"toggle_mini_mdt_overlay", Task, {kApp},
       [](CommandArgs& a) { return overlays::overlay_reply(overlays::toggle_mini_mdt_overlay(app_of(a))); }},
      {"toggle_radio_overlay", Task, {kApp},
       [](CommandArgs& a) { return overlays::overlay_reply(overlays::toggle_radio_window(app_of(a))); }},
      {"toggle_phone_overlay", Task, {kApp},
       [](CommandArgs& a) { return overlays::overlay_reply(overlays::toggle_phone_window(app_of(a))); }},
      {"toggle_mdt_device_overlay", Task, {kApp},
       [](CommandArgs& a) { return overlays::overlay_reply(overlays::toggle_mdt_device_window(app_of(a))); }},
      {"toggle_veskar_lens_overlay", Task, {kApp},
       [](CommandArgs& a) { return overlays::overlay_reply(overlays::toggle_veskar_lens_window(app_of(a))); }},
      {"hide_radio_overlay", Task, {kApp},
       [](CommandArgs& a) { return overlays::overlay_reply(overlays::hide_radio_overlay(app_of(a))); }},
      {"hide_phone_overlay", Task, {kApp},
       [](CommandArgs& a) { return overlays::overlay_reply(overlays::hide_phone_overlay(app_of(a))); }},
      {"hide_mdt_device_overlay", Task, {kApp},
       [](CommandArgs& a) { return overlays::overlay_reply(overlays::hide_mdt_device_overlay(app_of(a))); }},
      {"focus_phone_overlay", Task, {kApp},
       [](CommandArgs& a) { return overlays::overlay_reply(overlays::focus_phone_overlay(app_of(a))); }},
  };
}

// Every command name is 11 to 33 bytes long.
constexpr std::size_t kShortestName = 11;
// The bounds are those of "restart_app" (11) and "ensure_radio_presence_hud_overlay" (33). Adding
// a shorter or longer command means moving them too.
constexpr std::size_t kLongestName = 33;

// Takes one argument out of the call in the form its kind asks for. The kind alone decides which
// type the variant holds, and the bodies rely on that when they call arg_at. An App argument comes
// from the call itself, so its key is not used.
fw::Result<ArgValue> read_arg(fw::Invoke& call, const ArgSpec& arg) {
  switch (arg.kind) {
    case ArgKind::App:
      return fw::take_app_arg(call);
    case ArgKind::Text:
      return fw::take_text_arg(call, arg.key);
    case ArgKind::OptionalText:
      return fw::take_optional_text_arg(call, arg.key);
    case ArgKind::Number:
      return fw::take_number_arg(call, arg.key);
    case ArgKind::OptionalNumber:
      return fw::take_optional_number_arg(call, arg.key);
    case ArgKind::OptionalBool:
      return fw::take_optional_bool_arg(call, arg.key);
    case ArgKind::Payload:
      return fw::take_json_arg(call, arg.key);
  }
  // Reached only by a kind that has no case above; the call then fails with an error instead of
  // running its body with a value missing.
  return std::unexpected(fw::invalid_arg(call, arg.key, "unknown argument kind"));
}

// If an argument cannot be read, the body does not run and the caller gets the error as text. The
// arguments live in this frame, so a body must not keep references to them beyond its return.
fw::Reply run_body(fw::Invoke& call, const CommandSpec& spec) {
  auto args = read_command_args(call, spec);
  if (!args) return std::unexpected(fw::error_text(args.error()));
  return spec.body(*args);
}

}  // namespace

// Built on the first call, which the language makes safe even when several threads arrive
// together. Being const and static, the vector never reallocates, so pointers to its rows stay
// good while the program runs normally.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = make_table();
  return table;
}

// The length test turns away many unknown names before the linear search. Names match exactly,
// including case, and null means there is no such row.
const CommandSpec* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  const auto& table = command_table();
  const auto it = std::ranges::find(table, name, &CommandSpec::name);
  return it == table.end() ? nullptr : &*it;
}

// Gives one value per declared argument, in the same order, which is what makes the positional
// access in the bodies work. It stops at the first failure, so later arguments are not read and
// only that error is reported.
fw::Result<CommandArgs> read_command_args(fw::Invoke& call, const CommandSpec& spec) {
  CommandArgs values;
  values.reserve(spec.args.size());
  for (const auto& arg : spec.args) {
    auto value = read_arg(call, arg);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

void run_command(const CommandSpec& spec, fw::Invoke& call) {
  // The task owns the call after the move, so the lambda works on `task_call` and nothing here may
  // touch `call` again. `spec` is captured by reference and must outlive the task; rows of
  // command_table() do, a local CommandSpec might not.
  if (spec.runs == RunsOn::Task) {
    fw::respond_async(std::move(call), [&spec](fw::Invoke& task_call) { return run_body(task_call, spec); });
    return;
  }
  // Other rows run on the calling thread, and the reply is given before this returns.
  fw::resolve_invoke(call, run_body(call, spec));
}

// The result tells whether a row with a body was found, not whether the command succeeded: a body
// that fails still gives true, and its error travels in the reply. A declined call gives false.
bool dispatch_command(fw::Invoke& call) {
  const CommandSpec* spec = find_command(call.command());
  if (spec == nullptr || spec->body == nullptr) {
    fw::decline_invoke(call);
    return false;
  }
  run_command(*spec, call);
  return true;
}

}  // namespace tessaryn::shell
