// The one entry point for the page's commands: names, argument keys and kinds,
// the thread each runs on, and the body it reaches.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/bridge.h"

namespace tessaryn::shell {

// `App` is never read from the JSON; `Payload` is a required value of any JSON
// type, which its body decodes.
enum class ArgKind { App, Text, OptionalText, Number, OptionalNumber, OptionalBool, Payload };
struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// One value per argument, in table order (`App` holds the calling window's
// application handle).
using ArgValue = std::variant<fw::AppHandle, std::string, std::optional<std::string>, double,
                              std::optional<double>, std::optional<bool>, nlohmann::json>;
using CommandArgs = std::vector<ArgValue>;

// A body's answer: a JSON value (null for "nothing"), or an error text.
using CommandReply = fw::Reply;
using CommandBody = CommandReply (*)(CommandArgs& args);

enum class RunsOn { Main, Task };
struct CommandSpec {
  std::string_view name;
  RunsOn runs;
  std::vector<ArgSpec> args;
  CommandBody body;  // none until the owning subsystem provides it: declined
};

const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// Reads the arguments of `spec` from the call in order; the first failure
// ends the reading.
fw::Result<CommandArgs> read_command_args(fw::Invoke& call, const CommandSpec& spec);

// Runs a call of the command `spec` describes: its body at once on the main
// thread, or as a task that reads the arguments and answers from a worker.
void run_command(const CommandSpec& spec, fw::Invoke& call);

// True when the name is one of the page's commands (the call is then
// answered, handed to a task, or the process restarts); false declines it.
bool dispatch_command(fw::Invoke& call);

}  // namespace tessaryn::shell
