// Front-end commands of the tools and MCP subsystem.
//
// A `pending` row answers NOT_IMPLEMENTED until its body is built; building one replaces the
// row with `add`, the body and its typed parameters.
#include "commands/register/registrations.hpp"
#include "net/http_client.hpp"
#include "state/app_state.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/enterprise.hpp"
#include "tools/mcp_settings.hpp"
#include "tools/primary_channel.hpp"

namespace vv::commands {

void register_tools_mcp_commands(CommandRegistry& r) {
  using state::AppState;
  constexpr Owner kOwner = Owner::kToolsMcp;
  r.pending(kAsync, "list_user_tools", kOwner);
  r.pending(kAsync, "install_user_tool", kOwner);
  r.pending(kAsync, "uninstall_user_tool", kOwner);
  r.pending(kAsync, "save_user_tool_config", kOwner);
  r.pending(kAsync, "get_user_tool_config", kOwner);
  r.add(kAsync, "list_builtin_tools", kOwner, tools::list_builtin_tools, state<AppState>("state"));
  r.add(kAsync, "trigger_heartbeat", kOwner, tools::trigger_heartbeat, state<AppState>("state"),
        app_handle());
  r.add(kAsync, "list_mcp_servers", kOwner, tools::list_mcp_servers, state<AppState>("state"));
  r.add(kAsync, "save_mcp_servers", kOwner, tools::save_mcp_servers, state<AppState>("state"),
        arg<std::vector<store::McpServerConfig>>("servers"));
  r.add(kAsync, "test_mcp_server", kOwner, tools::test_mcp_server, state<AppState>("state"),
        app_handle(), state<net::HttpClient>("http"), arg<store::McpServerConfig>("config"));
  r.add(kAsync, "list_enterprise_capability_templates", kOwner,
        tools::list_enterprise_capability_templates, state<AppState>("state"));
  r.add(kAsync, "get_enterprise_capability_status", kOwner, tools::get_enterprise_capability_status,
        state<AppState>("state"), arg<std::string>("platform"));
  r.add(kAsync, "enable_enterprise_capability", kOwner, tools::enable_enterprise_capability,
        state<AppState>("state"), arg<std::string>("platform"));
  r.add(kAsync, "test_enterprise_capability", kOwner, tools::test_enterprise_capability,
        state<AppState>("state"), app_handle(), state<net::HttpClient>("http"),
        arg<std::string>("platform"));
  r.add(kAsync, "initialize_primary_channel", kOwner, tools::initialize_primary_channel,
        state<AppState>("state"), app_handle(), arg<std::string>("channel"));
}

}  // namespace vv::commands
