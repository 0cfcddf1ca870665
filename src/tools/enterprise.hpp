// Enterprise capabilities of three IM platforms (Feishu/Lark, WeCom, DingTalk): their fixed
// templates, the status derived from the settings alone, enabling (an MCP server entry in
// `mcp_servers`) and the test (an MCP probe, or for WeCom the command-line probe).
//
// The entries keep their "${settings:<key>}" placeholders; only the copy a test connects
// with is resolved. On this platform the Feishu entry starts "npx".
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "store/settings/nested.hpp"
#include "store/settings/settings.hpp"
#include "tools/mcp_client.hpp"
#include "tools/tool_records.hpp"
#include "tools/tools_error.hpp"
#include "util/json/record_fwd.hpp"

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

enum class EnterprisePlatform { kFeishu, kWecom, kDingtalk };

struct EnterpriseCapabilityTemplate {
  std::string platform;
  std::string title;
  std::string description;
  bool supported = true;
  std::string mcp_server_name;
};
VV_JSON_RECORD(EnterpriseCapabilityTemplate);

struct EnterpriseCapabilityTestResult {
  EnterpriseCapabilityStatus status;
  bool success = false;
  std::vector<McpToolInfo> tools;
  std::optional<std::string> error;
  std::vector<std::string> diagnostics;
};
VV_JSON_RECORD(EnterpriseCapabilityTestResult);

inline constexpr std::string_view kLarkOpenPlatform = "https://open.larksuite.com";
inline constexpr std::string_view kDingtalkMcpGatewayHost = "mcp-gw.dingtalk.com";

std::vector<EnterpriseCapabilityTemplate> enterprise_capability_templates();
[[nodiscard]] std::expected<EnterprisePlatform, ToolsError> parse_enterprise_platform(
    std::string_view text);
[[nodiscard]] std::expected<EnterpriseCapabilityStatus, ToolsError>
compute_enterprise_capability_status(const store::Settings& settings, std::string_view platform);
store::McpServerConfig feishu_enterprise_server_entry(std::string_view feishu_domain);
store::McpServerConfig dingtalk_enterprise_server_entry();
void upsert_mcp_server_entry(std::vector<store::McpServerConfig>& list,
                             store::McpServerConfig entry);
// The Chinese lines for a failed Feishu or DingTalk probe.
std::vector<std::string> enterprise_failure_diagnostics(EnterprisePlatform platform,
                                                        std::string_view error);

[[nodiscard]] async::Task<std::expected<std::vector<EnterpriseCapabilityTemplate>, ToolsError>>
list_enterprise_capability_templates(std::shared_ptr<state::AppState> state);
[[nodiscard]] async::Task<std::expected<EnterpriseCapabilityStatus, ToolsError>>
get_enterprise_capability_status(std::shared_ptr<state::AppState> state, std::string platform);
[[nodiscard]] async::Task<std::expected<EnterpriseCapabilityStatus, ToolsError>>
enable_enterprise_capability(std::shared_ptr<state::AppState> state, std::string platform);
[[nodiscard]] async::Task<std::expected<EnterpriseCapabilityTestResult, ToolsError>>
test_enterprise_capability(std::shared_ptr<state::AppState> state, host::AppHandle& app,
                           std::shared_ptr<net::HttpClient> http, std::string platform);

}  // namespace vv::tools
