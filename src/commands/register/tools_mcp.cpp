// Front-end commands of the tools and MCP subsystem.
#include "commands/register/registrations.hpp"
#include "net/http_client.hpp"
#include "state/app_state.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/enterprise.hpp"
#include "tools/mcp_settings.hpp"
#include "tools/primary_channel.hpp"
#include "tools/user_tool.hpp"

namespace vv::commands {

// Parameter order in each row must match the body's parameter order, because the registry fills
// parameters left to right and passes them positionally. Each name may be registered only once; a
// second registration throws std::logic_error.
void register_tools_mcp_commands(CommandRegistry& r) {
  using state::AppState;
  // Every row below is tagged with this one owner.
  constexpr Owner kOwner = Owner::kToolsMcp;
  r.add(kAsync, "list_user_tools", kOwner, tools::list_user_tools, state<AppState>("state"));
  // This row needs the managed HTTP client rather than AppState. If no HttpClient is managed, the
  // call fails naming the "http" field, and the body never runs.
  r.add(kAsync, "install_user_tool", kOwner, tools::install_user_tool,
        state<net::HttpClient>("http"), arg<std::string>("source"));
  r.add(kAsync, "uninstall_user_tool", kOwner, tools::uninstall_user_tool, state<AppState>("state"),
        arg<std::string>("toolName"));
  // The "config" value must decode as an object of string keys to JSON values; any other shape is
  // answered with the reader's error.
  r.add(kAsync, "save_user_tool_config", kOwner, tools::save_user_tool_config,
        state<AppState>("state"), arg<std::string>("toolName"),
        arg<std::map<std::string, nlohmann::json>>("config"));
  r.add(kAsync, "get_user_tool_config", kOwner, tools::get_user_tool_config,
        state<AppState>("state"), arg<std::string>("toolName"));
  r.add(kAsync, "list_builtin_tools", kOwner, tools::list_builtin_tools, state<AppState>("state"));
  // The application handle is filled from the call context and fails when the call carries no
  // application.
  r.add(kAsync, "trigger_heartbeat", kOwner, tools::trigger_heartbeat, state<AppState>("state"),
        app_handle());
  r.add(kAsync, "list_mcp_servers", kOwner, tools::list_mcp_servers, state<AppState>("state"));
  // The whole list is decoded before the body runs; one malformed entry fails the call.
  r.add(kAsync, "save_mcp_servers", kOwner, tools::save_mcp_servers, state<AppState>("state"),
        arg<std::vector<store::McpServerConfig>>("servers"));
  // Parameters are filled in this order: state, application, HTTP client, config. The first one
  // that cannot be filled decides the error.
  r.add(kAsync, "test_mcp_server", kOwner, tools::test_mcp_server, state<AppState>("state"),
        app_handle(), state<net::HttpClient>("http"), arg<store::McpServerConfig>("config"));
  r.add(kAsync, "list_enterprise_capability_templates", kOwner,
        tools::list_enterprise_capability_templates, state<AppState>("state"));
  // "platform" has no one_of list, so the reference shows it as taking any text.
  r.add(kAsync, "get_enterprise_capability_status", kOwner, tools::get_enterprise_capability_status,
        state<AppState>("state"), arg<std::string>("platform"));
  r.add(kAsync, "enable_enterprise_capability", kOwner, tools::enable_enterprise_capability,
        state<AppState>("state"), arg<std::string>("platform"));
  r.add(kAsync, "test_enterprise_capability", kOwner, tools::test_enterprise_capability,
        state<AppState>("state"), app_handle(), state<net::HttpClient>("http"),
        arg<std::string>("platform"));
  // The channel text is passed unchecked to the body.
  r.add(kAsync, "initialize_primary_channel", kOwner, tools::initialize_primary_channel,
        state<AppState>("state"), app_handle(), arg<std::string>("channel"));
}

}  // namespace vv::commands
