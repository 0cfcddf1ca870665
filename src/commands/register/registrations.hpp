// Registration of every front-end command, one function per owning subsystem.
//
// `register_all_commands` fills a registry with the whole table once at start-up, in the
// order of commands/owners.hpp. Each subsystem's function lives in its own file of this folder
// and holds that subsystem's rows only; the bodies live in the subsystem's folder.
#pragma once

#include <memory>

#include "commands/registry.hpp"

namespace vv::commands {

#define VV_DECLARE_ROWS(e, number, name, rows) void register_##rows##_commands(CommandRegistry& r);
VV_COMMAND_OWNERS(VV_DECLARE_ROWS)
#undef VV_DECLARE_ROWS

void register_all_commands(CommandRegistry& r);

// A registry holding the whole table.
std::unique_ptr<CommandRegistry> build_command_registry();

}  // namespace vv::commands
