#include "commands/register/registrations.hpp"

namespace vv::commands {

void register_all_commands(CommandRegistry& r) {
  register_settings_commands(r);
  register_shell_commands(r);
  register_journal_commands(r);
  register_chat_commands(r);
  register_scheduler_memory_commands(r);
  register_tools_mcp_commands(r);
  register_skills_commands(r);
  register_gateway_commands(r);
  register_pool_commands(r);
  register_ide_commands(r);
  register_platform_commands(r);
  register_account_commands(r);
  register_mobile_commands(r);
  register_creative_commands(r);
}

std::unique_ptr<CommandRegistry> build_command_registry() {
  auto registry = std::make_unique<CommandRegistry>();
  register_all_commands(*registry);
  return registry;
}

}  // namespace vv::commands
