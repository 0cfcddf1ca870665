// Records of the tools, MCP and platform features: the tools an MCP server lists, the
// listing form of a user tool, enterprise IM capability states, the isolation backend,
// system dependency checks with their remediation actions, the IDE file tree, the items
// of the native panels and the installer appearance.
//
// Plain values; the JSON forms are declared once in tool_records.cpp. Writers append
// compact text in declared order, absent optionals as null, and cannot fail. Readers take
// a parsed value and return the reader's error. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/error.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::store {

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

// The isolation backend that agent work runs under.
struct BackendAvailability {
  std::string backend;
  bool available = false;
  std::string description;

  bool operator==(const BackendAvailability&) const = default;
};
VV_JSON_RECORD(BackendAvailability);

// An assisted action for a dependency: "open_url" (url), "open_settings" or
// "install_command" (command).
struct RemediationAction {
  std::string kind;
  std::optional<std::string> command;
  std::optional<std::string> url;

  bool operator==(const RemediationAction&) const = default;
};
VV_JSON_RECORD(RemediationAction);

// The result of checking one system dependency.
struct DependencyCheck {
  std::string key;
  std::string name;
  std::string feature;
  bool available = false;
  bool required = false;
  std::string status;
  std::optional<std::string> details;
  std::string hint;
  std::optional<std::string> remediation;
  std::optional<RemediationAction> action;

  bool operator==(const DependencyCheck&) const = default;
};
VV_JSON_RECORD(DependencyCheck);

// One entry of the IDE file tree. `modified` is local time with a numeric offset, as the
// tree's builder formats it; `children` is absent for a file and a list for a folder.
struct FileTreeNode {
  std::string name;
  std::string path;
  bool is_dir = false;
  uint64_t size = 0;
  std::optional<std::string> modified;
  std::optional<std::vector<FileTreeNode>> children;

  bool operator==(const FileTreeNode&) const = default;
};
VV_JSON_RECORD(FileTreeNode);

// Items of the native panels; every key is required.
struct NativeMenuItem {
  std::string id;
  std::string label;
  bool disabled = false;
  bool selected = false;
  bool separator = false;

  bool operator==(const NativeMenuItem&) const = default;
};
VV_JSON_RECORD(NativeMenuItem);

struct NativeDropdownItem {
  std::string id;
  std::string label;
  bool selected = false;
  bool action = false;
  bool disabled = false;

  bool operator==(const NativeDropdownItem&) const = default;
};
VV_JSON_RECORD(NativeDropdownItem);

struct NativeInfoItem {
  std::string label;
  std::string value;

  bool operator==(const NativeInfoItem&) const = default;
};
VV_JSON_RECORD(NativeInfoItem);

enum class NativeDropdownItemField { kId, kLabel, kSelected, kAction, kDisabled, kSkip };
enum class NativeInfoItemField { kLabel, kValue, kSkip };

// The field a key names; any other text is kSkip.
NativeDropdownItemField visit_native_dropdown_item_field(std::string_view key);
NativeInfoItemField visit_native_info_item_field(std::string_view key);

enum class UpdateTheme { kViolet, kGold };
VV_JSON_RECORD(UpdateTheme);
enum class UpdateColorMode { kLight, kDark };
VV_JSON_RECORD(UpdateColorMode);

// The look of the installer that an update runs. Unlike the other records, a key other
// than its two fails the read.
struct UpdateAppearance {
  UpdateTheme theme = UpdateTheme::kViolet;
  UpdateColorMode color_mode = UpdateColorMode::kLight;

  bool operator==(const UpdateAppearance&) const = default;
};
VV_JSON_RECORD(UpdateAppearance);

}  // namespace vv::store
