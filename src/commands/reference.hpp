// The command reference: every row of the command table as Markdown, the text of
// docs/COMMANDS.md (written by `velmora-work commands`).
//
// One section per owning subsystem in the table's order, commands by name within it; per
// command its arguments (key, "?" when it may be left out, JSON type) and its reply type, or
// "not built" for a pending row. Pure; any thread once the registry is filled.
#pragma once

#include <string>

#include "commands/registry.hpp"

namespace vv::commands {

std::string command_reference_markdown(const CommandRegistry& registry);

}  // namespace vv::commands
