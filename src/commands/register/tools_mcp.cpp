// Front-end commands of the tools and MCP subsystem.
//
// A `pending` row answers NOT_IMPLEMENTED until its body is built; building one replaces the
// row with `add`, the body and its typed parameters.
#include "commands/register/registrations.hpp"

namespace vv::commands {

void register_tools_mcp_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kToolsMcp;
  r.pending(kAsync, "list_user_tools", kOwner);
  r.pending(kAsync, "install_user_tool", kOwner);
  r.pending(kAsync, "uninstall_user_tool", kOwner);
  r.pending(kAsync, "save_user_tool_config", kOwner);
  r.pending(kAsync, "get_user_tool_config", kOwner);
  r.pending(kAsync, "list_builtin_tools", kOwner);
  r.pending(kAsync, "trigger_heartbeat", kOwner);
  r.pending(kAsync, "list_mcp_servers", kOwner);
  r.pending(kAsync, "save_mcp_servers", kOwner);
  r.pending(kAsync, "test_mcp_server", kOwner);
  r.pending(kAsync, "list_enterprise_capability_templates", kOwner);
  r.pending(kAsync, "get_enterprise_capability_status", kOwner);
  r.pending(kAsync, "enable_enterprise_capability", kOwner);
  r.pending(kAsync, "test_enterprise_capability", kOwner);
  r.pending(kAsync, "initialize_primary_channel", kOwner);
}

}  // namespace vv::commands
