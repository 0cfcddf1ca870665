#include "tools/tool_records.hpp"

#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::tools {

// clang-format off
VV_JSON_SCHEMA(McpToolInfo, "McpToolInfo",
    json::field("name", &McpToolInfo::name),
    json::field("description", &McpToolInfo::description),
    json::field("inputSchema", &McpToolInfo::input_schema))

VV_JSON_SCHEMA(ConfigFieldSchema, "ConfigFieldSchema",
    json::field("type", &ConfigFieldSchema::type),
    json::field("label", &ConfigFieldSchema::label),
    json::field("default", &ConfigFieldSchema::default_value),
    json::field("description", &ConfigFieldSchema::description),
    json::field("placeholder", &ConfigFieldSchema::placeholder))

VV_JSON_SCHEMA(UserToolInfo, "UserToolInfo",
    json::field("name", &UserToolInfo::name),
    json::field("description", &UserToolInfo::description),
    json::field("version", &UserToolInfo::version),
    json::field("author", &UserToolInfo::author),
    json::field("runtime", &UserToolInfo::runtime),
    json::field("entrypoint", &UserToolInfo::entrypoint),
    json::field("input_schema", &UserToolInfo::input_schema),
    json::field("config_schema", &UserToolInfo::config_schema),
    json::field("has_config", &UserToolInfo::has_config))

VV_JSON_SCHEMA(EnterpriseCapabilityStatus, "EnterpriseCapabilityStatus",
    json::field("platform", &EnterpriseCapabilityStatus::platform),
    json::field("supported", &EnterpriseCapabilityStatus::supported),
    json::field("configured", &EnterpriseCapabilityStatus::configured),
    json::field("enabled", &EnterpriseCapabilityStatus::enabled),
    json::field("mcp_configured", &EnterpriseCapabilityStatus::mcp_configured),
    json::field("mcp_enabled", &EnterpriseCapabilityStatus::mcp_enabled),
    json::field("mcp_server_name", &EnterpriseCapabilityStatus::mcp_server_name),
    json::field("missing_credentials", &EnterpriseCapabilityStatus::missing_credentials),
    json::field("message", &EnterpriseCapabilityStatus::message))
// clang-format on

}  // namespace vv::tools
