// Records of the tools and MCP answers: the tools an MCP server lists, the listing form of a
// user tool and the enterprise IM capability states.
//
// Plain values; the JSON forms are declared once in tool_records.cpp. Writers append compact
// text in declared order, absent optionals as null, and cannot fail. Readers take a parsed
// value and return the reader's error. Any thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/json/record_fwd.hpp"

namespace vv::tools {

// One tool that an MCP server offers.
struct McpToolInfo {
  std::string name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> input_schema;  // any JSON value but null, unchanged

  bool operator==(const McpToolInfo&) const = default;
};
VV_JSON_RECORD(McpToolInfo);

// The schema of one configuration field of a user tool.
struct ConfigFieldSchema {
  std::string type;
  std::optional<std::string> label;
  std::optional<nlohmann::json> default_value;  // JSON key "default"
  std::optional<std::string> description;
  std::optional<std::string> placeholder;

  bool operator==(const ConfigFieldSchema&) const = default;
};
VV_JSON_RECORD(ConfigFieldSchema);

// The listing form of one installed user tool.
struct UserToolInfo {
  std::string name;
  std::string description;
  std::string version;
  std::string author;
  std::string runtime;
  std::string entrypoint;
  nlohmann::json input_schema;
  std::map<std::string, ConfigFieldSchema> config_schema;
  bool has_config = false;  // the settings hold a configuration for this tool

  bool operator==(const UserToolInfo&) const = default;
};
VV_JSON_RECORD(UserToolInfo);

// The enterprise capability of one IM platform.
struct EnterpriseCapabilityStatus {
  std::string platform;
  bool supported = false;
  bool configured = false;
  bool enabled = false;
  bool mcp_configured = false;
  bool mcp_enabled = false;
  std::string mcp_server_name;
  std::vector<std::string> missing_credentials;
  std::string message;
};
VV_JSON_RECORD(EnterpriseCapabilityStatus);

}  // namespace vv::tools
