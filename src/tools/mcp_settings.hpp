// The settings list of MCP servers: the three commands over it and the "${settings:<key>}"
// placeholders that a tested configuration may hold.
//
// A placeholder names one of ten IM credential settings (the whitelist); a test resolves
// it in `command`, `url`, each argument and each `env` value of a copy, never in the saved
// list. Warnings name the server, the field and the key, never a value.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "store/settings/nested.hpp"
#include "store/settings/settings.hpp"
#include "tools/mcp_client.hpp"
#include "tools/tools_error.hpp"

namespace vv::host {
class AppHandle;
}
namespace vv::net {
class HttpClient;
}
namespace vv::state {
struct AppState;
}

namespace vv::tools {

inline constexpr std::string_view kMcpCommandsTarget =
    "ondrelle_tormalind_lib::commands::config::mcp";

using PlaceholderMap = std::map<std::string, std::string>;

// The ten whitelisted settings with their current values.
PlaceholderMap settings_placeholder_map(const store::Settings& settings);

// The value with every placeholder replaced; unknown keys stay as written, empty ones
// vanish (each with a warning).
std::string expand_settings_placeholders(const PlaceholderMap& map, std::string_view value,
                                         std::string_view server, std::string_view field);

store::McpServerConfig resolve_mcp_server_placeholders(store::McpServerConfig config,
                                                       const store::Settings& settings);

// The program's runtime, clock and HTTP client for a probe.
McpContext mcp_context(host::AppHandle& app, std::shared_ptr<net::HttpClient> http);

[[nodiscard]] async::Task<std::expected<std::vector<store::McpServerConfig>, ToolsError>>
list_mcp_servers(std::shared_ptr<state::AppState> state);

[[nodiscard]] async::Task<std::expected<void, ToolsError>> save_mcp_servers(
    std::shared_ptr<state::AppState> state, std::vector<store::McpServerConfig> servers);

[[nodiscard]] async::Task<std::expected<McpServerTestResult, ToolsError>> test_mcp_server(
    std::shared_ptr<state::AppState> state, host::AppHandle& app,
    std::shared_ptr<net::HttpClient> http, store::McpServerConfig config);

}  // namespace vv::tools
