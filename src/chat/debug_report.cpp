/*
 * Builds the troubleshooting report in one pass. Settings are copied into a SettingsPart under the
 * settings lock, and the part's tool map feeds the dependency probes. The audit rows and the log
 * tail are read next, each awaited before the following step. The assembled report is then
 * scrubbed against the part's credential values, and only after that are the failed audit rows
 * turned into error lines. The secrets list is the only piece of the part kept until the end.
 */
#include "chat/debug_report.hpp"

#include <map>
#include <optional>
#include <utility>

#include "chat/log_tail.hpp"
#include "desktop/diagnostics_export.hpp"
#include "desktop/system_dependencies.hpp"
#include "settings/provider_keys.hpp"
#include "store/audit_store.hpp"
#include "util/time.hpp"

namespace vv::chat {

namespace {

// The operating system the report names.
constexpr const char* kReportOs = "linux";

// What the report needs from the settings, copied so no lock is held afterwards: tools goes to the
// dependency probes, and secrets holds the configured credential values used only for redaction.
struct SettingsPart {
  DebugSystemInfo info;
  DebugSettingsSummary summary;
  std::map<std::string, bool> tools;
  std::vector<std::string> secrets;
};

async::Task<SettingsPart> copy_settings_part(const state::AppState& state) {
  // The guard lives until the coroutine returns, so the lock covers only this copy.
  auto settings = co_await state.settings->lock();
  co_return SettingsPart{debug_system_info(*settings), debug_settings_summary(*settings),
                         settings->builtin_tool_enabled,
                         desktop::configured_credentials(*settings)};
}

async::Task<std::vector<store::AuditEntry>> newest_audit_rows(const state::AppState& state) {
  auto conn = co_await state.db->lock();
  // Reads at most kReportAuditRows rows from offset 0; a failed query yields an empty list, so the
  // audit part can never fail the report.
  auto rows = store::query_audit_log(*conn, std::nullopt, std::nullopt, kReportAuditRows, 0);
  if (!rows) co_return std::vector<store::AuditEntry>{};
  co_return std::move(*rows);
}

// Takes the check by value so each text member is moved into the report item.
DebugDependencyItem report_item(desktop::DependencyCheck check) {
  return DebugDependencyItem{
      std::move(check.key),     std::move(check.name), std::move(check.feature),
      check.available,          check.required,        std::move(check.status),
      std::move(check.details), std::move(check.hint), std::move(check.remediation)};
}

// Every text of the report that does not come from a fixed list.
void redact_report(DebugReport& report, const std::vector<std::string>& secrets) {
  // Overwrites the text in place with the result of the redaction call; scrub_optional leaves an
  // absent text absent.
  auto scrub = [&](std::string& text) {
    text = desktop::redact_configured_credentials(std::move(text), secrets);
  };
  auto scrub_optional = [&](std::optional<std::string>& text) {
    if (text) scrub(*text);
  };
  auto& info = report.system_info;
  for (auto* text : {&info.provider, &info.model, &info.workspace_root, &info.policy_mode}) {
    scrub(*text);
  }
  auto& summary = report.settings_summary;
  for (auto* text :
       {&summary.provider, &summary.model, &summary.workspace_root, &summary.policy_mode}) {
    scrub(*text);
  }
  for (auto& name : summary.enabled_tools) scrub(name);
  for (auto& name : summary.disabled_tools) scrub(name);
  for (auto& item : report.system_dependencies) {
    for (auto* text : {&item.key, &item.name, &item.feature, &item.status, &item.hint}) {
      scrub(*text);
    }
    scrub_optional(item.details);
    scrub_optional(item.remediation);
  }
  for (auto& row : report.recent_audit) {
    // Audit rows are scrubbed here, before recent_error_lines reads them, so the error lines
    // inherit the redaction.
    for (auto* text : {&row.id, &row.session_id, &row.tool_name, &row.action}) scrub(*text);
    scrub_optional(row.input_summary);
    scrub_optional(row.result_summary);
  }
  redact_lines(report.log_tail, secrets);
}

}  // namespace

std::vector<std::string> debug_available_tools() {
  return {"codex.exec",
          "memory_search",
          "memory_append",
          "skill_list",
          "skill_manage",
          "melvik_image_generate",
          "melvik_music_generate",
          "document_artifact",
          "presentation_artifact",
          "spreadsheet_artifact",
          "im_channel_list",
          "im_send_message",
          "staff_list",
          "staff_task_create"};
}

DebugSystemInfo debug_system_info(const store::Settings& s) {
  DebugSystemInfo info;
  info.os = kReportOs;
  info.provider = s.provider;
  info.model = s.model;
  info.workspace_root = s.workspace_root;
  info.policy_mode = s.policy_mode;
  info.max_iterations = s.max_iterations;
  info.tool_rate_limit = s.tool_rate_limit_per_minute;
  // Only whether a key is configured is recorded; DebugSystemInfo has no field for the key itself.
  info.api_key_configured = settings::settings_api_key_configured(s);
  info.vision_enabled = s.vision_enabled;
  // Enabled vision counts as configured; the separate-model settings count only while it is off.
  info.vision_configured =
      s.vision_enabled ||
      (!s.vision_provider.empty() && !s.vision_model.empty() && !s.vision_api_key.empty());
  // Set from vision_use_main_llm alone, so it can be true while vision is disabled.
  info.vision_uses_separate_model = !s.vision_use_main_llm;
  return info;
}

DebugSettingsSummary debug_settings_summary(const store::Settings& s) {
  DebugSettingsSummary summary;
  summary.provider = s.provider;
  summary.model = s.model;
  summary.workspace_root = s.workspace_root;
  summary.policy_mode = s.policy_mode;
  summary.max_tokens = s.max_tokens;
  summary.max_iterations = s.max_iterations;
  summary.confirm_shell = s.confirm_shell_commands;
  summary.confirm_file_write = s.confirm_file_writes;
  // Each built-in tool lands in exactly one of the two lists, according to its flag.
  for (const auto& [name, enabled] : s.builtin_tool_enabled) {
    (enabled ? summary.enabled_tools : summary.disabled_tools).push_back(name);
  }
  return summary;
}

std::vector<std::string> recent_error_lines(const std::vector<store::AuditEntry>& rows) {
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    if (!row.is_error) continue;
    lines.push_back("[" + row.tool_name + "] " + row.action + " - " +
                    row.result_summary.value_or("(no detail)"));
  }
  return lines;
}

async::Task<ChatResult<DebugReport>> get_debug_report(host::AppHandle& app,
                                                      std::shared_ptr<state::AppState> state) {
  auto part_task = copy_settings_part(*state);
  SettingsPart part = co_await std::move(part_task);

  DebugReport report;
  report.system_info = std::move(part.info);
  report.settings_summary = std::move(part.summary);
  // The tool map moves into the probes, while part.secrets stays untouched for the redaction at
  // the end.
  auto probe_task = desktop::system_dependency_report(app, std::move(part.tools));
  auto checks = co_await std::move(probe_task);
  for (auto& check : checks) report.system_dependencies.push_back(report_item(std::move(check)));

  auto audit_task = newest_audit_rows(*state);
  report.recent_audit = co_await std::move(audit_task);
  // The timestamp is taken after the probes and the audit read, not when the report starts.
  report.timestamp = db_time_text(utc_now());
  report.available_tools = debug_available_tools();
  auto tail_task = async::run_blocking([] { return read_log_tail(kReportLogLines); });
  report.log_tail = co_await std::move(tail_task);

  redact_report(report, part.secrets);
  // Built after redaction from the already scrubbed audit rows; swapping these two lines would let
  // credential values reach the error lines.
  report.recent_errors = recent_error_lines(report.recent_audit);
  co_return report;
}

}  // namespace vv::chat
