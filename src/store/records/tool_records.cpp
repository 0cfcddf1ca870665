/*
 * Declares, once, the JSON key for each member of the tool, MCP and platform records, and the text
 * for each value of the two installer enums; the record writers and readers use these
 * declarations. Keys do not always follow member names: McpToolInfo writes input_schema as
 * "inputSchema" while UserToolInfo keeps "input_schema", ConfigFieldSchema::default_value is
 * "default", and UpdateAppearance::color_mode is "colorMode". UpdateAppearance is the only record
 * built with record_schema(...).deny_unknown(), and UpdateTheme and UpdateColorMode read and write
 * as the texts "violet"/"gold" and "light"/"dark". The two visit functions turn a key into a
 * field's position in its schema, so their enums depend on the order of the field lists here.
 */
#include "store/records/tool_records.hpp"

#include "util/json/entry.hpp"
#include "util/json/record.hpp"
#include "util/json/text_enum.hpp"

namespace vv::store {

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

VV_JSON_SCHEMA(BackendAvailability, "BackendAvailability",
    json::field("backend", &BackendAvailability::backend),
    json::field("available", &BackendAvailability::available),
    json::field("description", &BackendAvailability::description))

VV_JSON_SCHEMA(RemediationAction, "RemediationAction",
    json::field("kind", &RemediationAction::kind),
    json::field("command", &RemediationAction::command),
    json::field("url", &RemediationAction::url))

VV_JSON_SCHEMA(DependencyCheck, "DependencyCheck",
    json::field("key", &DependencyCheck::key),
    json::field("name", &DependencyCheck::name),
    json::field("feature", &DependencyCheck::feature),
    json::field("available", &DependencyCheck::available),
    json::field("required", &DependencyCheck::required),
    json::field("status", &DependencyCheck::status),
    json::field("details", &DependencyCheck::details),
    json::field("hint", &DependencyCheck::hint),
    json::field("remediation", &DependencyCheck::remediation),
    json::field("action", &DependencyCheck::action))

VV_JSON_SCHEMA(FileTreeNode, "FileTreeNode",
    json::field("name", &FileTreeNode::name),
    json::field("path", &FileTreeNode::path),
    json::field("is_dir", &FileTreeNode::is_dir),
    json::field("size", &FileTreeNode::size),
    json::field("modified", &FileTreeNode::modified),
    json::field("children", &FileTreeNode::children))

VV_JSON_SCHEMA(NativeMenuItem, "NativeMenuItem",
    json::field("id", &NativeMenuItem::id),
    json::field("label", &NativeMenuItem::label),
    json::field("disabled", &NativeMenuItem::disabled),
    json::field("selected", &NativeMenuItem::selected),
    json::field("separator", &NativeMenuItem::separator))

VV_JSON_SCHEMA(NativeDropdownItem, "NativeDropdownItem",
    json::field("id", &NativeDropdownItem::id),
    json::field("label", &NativeDropdownItem::label),
    json::field("selected", &NativeDropdownItem::selected),
    json::field("action", &NativeDropdownItem::action),
    json::field("disabled", &NativeDropdownItem::disabled))

VV_JSON_SCHEMA(NativeInfoItem, "NativeInfoItem",
    json::field("label", &NativeInfoItem::label),
    json::field("value", &NativeInfoItem::value))

VV_JSON_TEXT_ENUM(UpdateTheme, "UpdateTheme", {UpdateTheme::kViolet, "violet"}, {UpdateTheme::kGold, "gold"})
VV_JSON_TEXT_ENUM(UpdateColorMode, "UpdateColorMode", {UpdateColorMode::kLight, "light"}, {UpdateColorMode::kDark, "dark"})

VV_JSON_DEFINE(UpdateAppearance, json::record_schema<UpdateAppearance>("UpdateAppearance",
    json::field("theme", &UpdateAppearance::theme),
    json::field("colorMode", &UpdateAppearance::color_mode)).deny_unknown())
// clang-format on

NativeDropdownItemField visit_native_dropdown_item_field(std::string_view key) {
  // field_index gives the position of `key` in the schema's field list, and the cast relies on
  // NativeDropdownItemField listing kId to kDisabled in that same order: "id" gives 0 and kId,
  // "action" gives 3 and kAction. Reordering the fields here or the enumerators in the header,
  // without changing the other to match, would map keys to the wrong fields.
  auto i = json::field_index(VV_JSON_SCHEMA_OF(NativeDropdownItem), key);
  // kSkip comes right after the five field enumerators, at value 5, so no index from the five
  // fields (0 to 4) can ever be cast into it.
  return i ? static_cast<NativeDropdownItemField>(*i) : NativeDropdownItemField::kSkip;
}

// The same mapping for NativeInfoItem: "label" gives 0 and kLabel, "value" gives 1 and kValue.
NativeInfoItemField visit_native_info_item_field(std::string_view key) {
  auto i = json::field_index(VV_JSON_SCHEMA_OF(NativeInfoItem), key);
  // kSkip is value 2, past both fields, so only a key with no index reaches it.
  return i ? static_cast<NativeInfoItemField>(*i) : NativeInfoItemField::kSkip;
}

}  // namespace vv::store
