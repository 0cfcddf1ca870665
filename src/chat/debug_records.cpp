#include "chat/debug_records.hpp"

#include "store/records/chat_row_json.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::chat {

// clang-format off
VV_JSON_SCHEMA(ScenarioToolCall, "ScenarioToolCall",
    json::field("tool_name", &ScenarioToolCall::tool_name),
    json::field("input_summary", &ScenarioToolCall::input_summary),
    json::field("result_summary", &ScenarioToolCall::result_summary),
    json::field("is_error", &ScenarioToolCall::is_error),
    json::field("duration_ms", &ScenarioToolCall::duration_ms))

VV_JSON_SCHEMA(ScenarioResult, "ScenarioResult",
    json::field("scenario_id", &ScenarioResult::scenario_id),
    json::field("scenario_name", &ScenarioResult::scenario_name),
    json::field("passed", &ScenarioResult::passed),
    json::field("response_text", &ScenarioResult::response_text),
    json::field("tool_calls", &ScenarioResult::tool_calls),
    json::field("error", &ScenarioResult::error),
    json::field("duration_ms", &ScenarioResult::duration_ms),
    json::field("input_tokens", &ScenarioResult::input_tokens),
    json::field("output_tokens", &ScenarioResult::output_tokens),
    json::field("missing_keywords", &ScenarioResult::missing_keywords),
    json::field("missing_tools", &ScenarioResult::missing_tools),
    json::field("unexpected_tool_errors", &ScenarioResult::unexpected_tool_errors))

VV_JSON_SCHEMA(RuntimeDiagnostic, "RuntimeDiagnostic",
    json::field("running", &RuntimeDiagnostic::running),
    json::field("displayVersion", &RuntimeDiagnostic::display_version),
    json::field("packageVersion", &RuntimeDiagnostic::package_version),
    json::field("targetCodexVersion", &RuntimeDiagnostic::target_codex_version),
    json::field("executable", &RuntimeDiagnostic::executable),
    json::field("userAgent", &RuntimeDiagnostic::user_agent),
    json::field("codexHome", &RuntimeDiagnostic::codex_home),
    json::field("versionMatchesTarget", &RuntimeDiagnostic::version_matches_target),
    json::field("mappedSessions", &RuntimeDiagnostic::mapped_sessions),
    json::field("stderrTail", &RuntimeDiagnostic::stderr_tail))

VV_JSON_SCHEMA(DebugScenario, "DebugScenario",
    json::field("id", &DebugScenario::id),
    json::field("name", &DebugScenario::name),
    json::field("description", &DebugScenario::description),
    json::field("name_en", &DebugScenario::name_en),
    json::field("description_en", &DebugScenario::description_en),
    json::field("prompt", &DebugScenario::prompt),
    json::field("expected_keywords", &DebugScenario::expected_keywords),
    json::field("expected_tools", &DebugScenario::expected_tools),
    json::field("requires_config", &DebugScenario::requires_config),
    json::field("platforms", &DebugScenario::platforms))

VV_JSON_SCHEMA(DebugSystemInfo, "DebugSystemInfo",
    json::field("os", &DebugSystemInfo::os),
    json::field("provider", &DebugSystemInfo::provider),
    json::field("model", &DebugSystemInfo::model),
    json::field("workspace_root", &DebugSystemInfo::workspace_root),
    json::field("policy_mode", &DebugSystemInfo::policy_mode),
    json::field("max_iterations", &DebugSystemInfo::max_iterations),
    json::field("tool_rate_limit", &DebugSystemInfo::tool_rate_limit),
    json::field("api_key_configured", &DebugSystemInfo::api_key_configured),
    json::field("vision_enabled", &DebugSystemInfo::vision_enabled),
    json::field("vision_configured", &DebugSystemInfo::vision_configured),
    json::field("vision_uses_separate_model", &DebugSystemInfo::vision_uses_separate_model))

VV_JSON_SCHEMA(DebugSettingsSummary, "DebugSettingsSummary",
    json::field("provider", &DebugSettingsSummary::provider),
    json::field("model", &DebugSettingsSummary::model),
    json::field("workspace_root", &DebugSettingsSummary::workspace_root),
    json::field("policy_mode", &DebugSettingsSummary::policy_mode),
    json::field("max_tokens", &DebugSettingsSummary::max_tokens),
    json::field("max_iterations", &DebugSettingsSummary::max_iterations),
    json::field("confirm_shell", &DebugSettingsSummary::confirm_shell),
    json::field("confirm_file_write", &DebugSettingsSummary::confirm_file_write),
    json::field("enabled_tools", &DebugSettingsSummary::enabled_tools),
    json::field("disabled_tools", &DebugSettingsSummary::disabled_tools))

VV_JSON_SCHEMA(DebugDependencyItem, "DebugDependencyItem",
    json::field("key", &DebugDependencyItem::key),
    json::field("name", &DebugDependencyItem::name),
    json::field("feature", &DebugDependencyItem::feature),
    json::field("available", &DebugDependencyItem::available),
    json::field("required", &DebugDependencyItem::required),
    json::field("status", &DebugDependencyItem::status),
    json::field("details", &DebugDependencyItem::details),
    json::field("hint", &DebugDependencyItem::hint),
    json::field("remediation", &DebugDependencyItem::remediation))

VV_JSON_SCHEMA(DebugReport, "DebugReport",
    json::field("timestamp", &DebugReport::timestamp),
    json::field("system_info", &DebugReport::system_info),
    json::field("settings_summary", &DebugReport::settings_summary),
    json::field("system_dependencies", &DebugReport::system_dependencies),
    json::field("available_tools", &DebugReport::available_tools),
    json::field("recent_audit", &DebugReport::recent_audit),
    json::field("recent_errors", &DebugReport::recent_errors),
    json::field("log_tail", &DebugReport::log_tail),
    json::field("scenario_results", &DebugReport::scenario_results))
// clang-format on

}  // namespace vv::chat
