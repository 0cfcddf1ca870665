// Registration of every front-end command, one function per owning subsystem.
//
// `register_all_commands` fills a registry with the whole table once at start-up. Each
// subsystem's function lives in its own file of this folder and holds that subsystem's rows.
#pragma once

#include <memory>

#include "commands/registry.hpp"

namespace vv::commands {

void register_settings_commands(CommandRegistry& r);
void register_shell_commands(CommandRegistry& r);
void register_journal_commands(CommandRegistry& r);
void register_chat_commands(CommandRegistry& r);
void register_scheduler_memory_commands(CommandRegistry& r);
void register_tools_mcp_commands(CommandRegistry& r);
void register_skills_commands(CommandRegistry& r);
void register_gateway_commands(CommandRegistry& r);
void register_pool_commands(CommandRegistry& r);
void register_ide_commands(CommandRegistry& r);
void register_platform_commands(CommandRegistry& r);
void register_account_commands(CommandRegistry& r);
void register_mobile_commands(CommandRegistry& r);
void register_creative_commands(CommandRegistry& r);

void register_all_commands(CommandRegistry& r);

// A registry holding the whole table.
std::unique_ptr<CommandRegistry> build_command_registry();

}  // namespace vv::commands
