// The answers of the troubleshooting commands: the runtime diagnostic, the debug report and
// the built-in debug scenarios.
//
// Plain values owned by the caller; each JSON form writes its keys in the declared order of
// the members below. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/audit_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::chat {

struct RuntimeDiagnostic {
  bool running = false;
  std::string display_version;
  std::string package_version;
  std::string target_codex_version;
  std::optional<std::string> executable;
  std::optional<std::string> user_agent;
  std::string codex_home;
  std::optional<bool> version_matches_target;
  std::uint64_t mapped_sessions = 0;
  std::vector<std::string> stderr_tail;
};
VV_JSON_RECORD(RuntimeDiagnostic);

struct DebugScenario {
  std::string id;
  std::string name;
  std::string description;
  std::string name_en;
  std::string description_en;
  std::string prompt;
  std::vector<std::string> expected_keywords;
  std::vector<std::string> expected_tools;
  std::optional<std::vector<std::string>> requires_config;
  std::optional<std::vector<std::string>> platforms;
};
VV_JSON_RECORD(DebugScenario);

// One tool call seen during a debug scenario run.
struct ScenarioToolCall {
  std::string tool_name;
  std::string input_summary;
  std::string result_summary;
  bool is_error = false;
  uint64_t duration_ms = 0;
};
VV_JSON_RECORD(ScenarioToolCall);

// The outcome of one debug scenario run.
struct ScenarioResult {
  std::string scenario_id;
  std::string scenario_name;
  bool passed = false;
  std::string response_text;
  std::vector<ScenarioToolCall> tool_calls;
  std::optional<std::string> error;
  uint64_t duration_ms = 0;
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
  std::vector<std::string> missing_keywords;
  std::vector<std::string> missing_tools;
  std::vector<std::string> unexpected_tool_errors;
};
VV_JSON_RECORD(ScenarioResult);

struct DebugSystemInfo {
  std::string os;
  std::string provider;
  std::string model;
  std::string workspace_root;
  std::string policy_mode;
  std::uint32_t max_iterations = 0;
  std::uint32_t tool_rate_limit = 0;
  bool api_key_configured = false;
  bool vision_enabled = false;
  bool vision_configured = false;
  bool vision_uses_separate_model = false;
};
VV_JSON_RECORD(DebugSystemInfo);

struct DebugSettingsSummary {
  std::string provider;
  std::string model;
  std::string workspace_root;
  std::string policy_mode;
  std::uint32_t max_tokens = 0;
  std::uint32_t max_iterations = 0;
  bool confirm_shell = false;
  bool confirm_file_write = false;
  std::vector<std::string> enabled_tools;
  std::vector<std::string> disabled_tools;
};
VV_JSON_RECORD(DebugSettingsSummary);

// A system dependency item as the report lists it (without its assisted action).
struct DebugDependencyItem {
  std::string key;
  std::string name;
  std::string feature;
  bool available = false;
  bool required = false;
  std::string status;
  std::optional<std::string> details;
  std::string hint;
  std::optional<std::string> remediation;
};
VV_JSON_RECORD(DebugDependencyItem);

struct DebugReport {
  std::string timestamp;
  DebugSystemInfo system_info;
  DebugSettingsSummary settings_summary;
  std::vector<DebugDependencyItem> system_dependencies;
  std::vector<std::string> available_tools;
  std::vector<store::AuditEntry> recent_audit;
  std::vector<std::string> recent_errors;
  std::vector<std::string> log_tail;
  std::vector<ScenarioResult> scenario_results;
};
VV_JSON_RECORD(DebugReport);

}  // namespace vv::chat
