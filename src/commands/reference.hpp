// The command reference: every row of the command table as Markdown, the text of
// docs/COMMANDS.md (written by `velmora-work commands`).
//
// One section per owning subsystem in the table's order, commands by name within it; per
// command its arguments (key, "?" when it may be left out, JSON type) and its reply type, or
// "not built" for a pending row; then one worked example of a call in that subsystem. At the
// end every record, tagged union and enumeration the arguments and replies name (also through
// other records), with its fields as the declaration its reader uses lists them. Pure; any
// thread once the registry is filled and the program has started.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "commands/registry.hpp"

namespace vv::commands {

// One worked example: a call of `command` with these arguments (JSON text), and what it shows.
struct CommandExample {
  Owner owner;
  std::string_view command;
  std::string_view args;
  std::string_view note;
};

// The examples, one per subsystem, in the order of the owners.
std::span<const CommandExample> command_examples();

std::string command_reference_markdown(const CommandRegistry& registry);

}  // namespace vv::commands
