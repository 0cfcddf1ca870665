// Front-end commands of the chat sessions and turns subsystem.
#include "chat/activity_log.hpp"
#include "chat/audit_commands.hpp"
#include "chat/chat_send.hpp"
#include "chat/context_preview.hpp"
#include "chat/debug_report.hpp"
#include "chat/debug_scenarios.hpp"
#include "chat/global_search.hpp"
#include "chat/log_tail.hpp"
#include "chat/preview_artifact.hpp"
#include "chat/runtime_diagnostic.hpp"
#include "chat/session_commands.hpp"
#include "chat/turn_commands.hpp"
#include "chat/usage_policy.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "commands/register/registrations.hpp"
#include "state/app_state.hpp"
#include "store/records/chat_row_json.hpp"

namespace vv::commands {

// Adds the chat rows. Limit and Text abbreviate the optional integer and text key types used again
// and again; a key of either type may be left out of the call.
void register_chat_commands(CommandRegistry& r) {
  using state::AppState;
  using Limit = std::optional<int64_t>;
  using Text = std::optional<std::string>;
  using codex_runtime::CodexRuntime;
  constexpr Owner kOwner = Owner::kChat;
  // start may be left out; the row reads both the app state and the runtime.
  r.add(kAsync, "codex_runtime_diagnostic", kOwner, chat::codex_runtime_diagnostic,
        state<AppState>("appState"), state<CodexRuntime>("codexState"),
        arg<std::optional<bool>>("start"));
  // The longest row: the app handle, two states, then fourteen keys, of which only sessionId and
  // content are required. A single attachment and a list of them are separate keys, and
  // commentContexts takes raw JSON values.
  r.add(kAsync, "codex_chat_send", kOwner, chat::codex_chat_send, app_handle(),
        state<AppState>("appState"), state<CodexRuntime>("codexState"),
        arg<std::string>("sessionId"), arg<std::string>("content"), arg<Text>("workspaceRoot"),
        arg<Text>("provider"), arg<Text>("model"), arg<Text>("permissionMode"),
        arg<std::optional<chat::LegacyChatAttachment>>("attachment"),
        arg<std::optional<std::vector<chat::LegacyChatAttachment>>>("attachments"),
        arg<std::optional<std::vector<std::string>>>("explicitSkills"), arg<Text>("personaZirId"),
        arg<Text>("modelOverride"), arg<Text>("userContext"),
        arg<std::optional<std::vector<nlohmann::json>>>("commentContexts"),
        arg<std::optional<bool>>("clearPlan"));
  // All three keys are optional, so an empty object passes the argument check.
  r.add(kAsync, "codex_chat_cancel", kOwner, chat::codex_chat_cancel,
        state<CodexRuntime>("codexState"), arg<Text>("sessionId"), arg<Text>("threadId"),
        arg<Text>("turnId"));
  // The same AppState is labelled "state" here and "appState" in the rows that also read the
  // runtime; both flags may be left out.
  r.add(kAsync, "get_artifact_preview", kOwner, chat::get_artifact_preview,
        state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("uri"),
        arg<std::optional<bool>>("allowNetwork"), arg<std::optional<bool>>("allowDirectory"));
  r.add(kAsync, "save_artifact_copy", kOwner, chat::save_artifact_copy, state<AppState>("state"),
        arg<std::string>("sessionId"), arg<std::string>("uri"), arg<std::string>("destination"));
  r.add(kAsync, "usage_get", kOwner, chat::usage_get, state<AppState>("state"),
        arg<std::string>("sessionId"));
  // limit here is unsigned 64-bit, while the Limit rows take signed 64-bit.
  r.add(kAsync, "global_search", kOwner, chat::global_search, state<AppState>("state"),
        arg<std::string>("query"), arg<std::optional<uint64_t>>("limit"));
  // budget is a record, so its fields keep snake_case inside the camelCase key, as the reference
  // example shows.
  r.add(kAsync, "usage_set_budget", kOwner, chat::usage_set_budget, state<AppState>("state"),
        arg<std::string>("sessionId"), arg<store::UsageBudget>("budget"));
  r.add(kAsync, "get_session_activity_log", kOwner, chat::get_session_activity_log,
        state<AppState>("state"), arg<Limit>("limitSessions"));
  // Both filters and both paging keys may be left out.
  r.add(kAsync, "get_audit_log", kOwner, chat::get_audit_log, state<AppState>("state"),
        arg<Text>("sessionId"), arg<Text>("toolName"), arg<Limit>("limit"), arg<Limit>("offset"));
  r.add(kAsync, "clear_audit_log", kOwner, chat::clear_audit_log, state<AppState>("state"),
        arg<Text>("sessionId"));
  // title and source are both optional, so a call with no keys passes.
  r.add(kAsync, "create_session", kOwner, chat::create_session, state<AppState>("state"),
        arg<std::optional<std::string>>("title"), arg<std::optional<std::string>>("source"));
  r.add(kAsync, "list_sessions", kOwner, chat::list_sessions, state<AppState>("state"),
        arg<Limit>("limit"), arg<Limit>("offset"));
  r.add(kAsync, "delete_session", kOwner, chat::delete_session, state<AppState>("state"),
        arg<std::string>("sessionId"));
  r.add(kAsync, "rename_session", kOwner, chat::rename_session, state<AppState>("state"),
        arg<std::string>("sessionId"), arg<std::string>("title"));
  r.add(kAsync, "set_session_workspace", kOwner, chat::set_session_workspace,
        state<AppState>("state"), arg<std::string>("sessionId"),
        arg<std::optional<std::string>>("workspaceRoot"));
  // get_messages pages with limit and offset; the history and artifact rows after it take only
  // limit.
  r.add(kAsync, "get_messages", kOwner, chat::get_messages, state<AppState>("state"),
        arg<std::string>("sessionId"), arg<Limit>("limit"), arg<Limit>("offset"));
  r.add(kAsync, "get_turn_execution_history", kOwner, chat::get_turn_execution_history,
        state<AppState>("state"), arg<std::string>("sessionId"), arg<Limit>("limit"));
  r.add(kAsync, "list_session_artifacts", kOwner, chat::list_session_artifacts,
        state<AppState>("state"), arg<std::string>("sessionId"), arg<Limit>("limit"));
  // Differs from codex_chat_cancel: this row takes the app handle, the plain app state and a
  // required sessionId.
  r.add(kAsync, "chat_cancel", kOwner, chat::chat_cancel, app_handle(), state<AppState>("state"),
        arg<std::string>("sessionId"));
  r.add(kAsync, "get_context_preview", kOwner, chat::get_context_preview, state<AppState>("state"),
        arg<std::string>("sessionId"));
  // The only row here with no sources at all: neither state nor keys.
  r.add(kAsync, "list_debug_scenarios", kOwner, chat::list_debug_scenarios);
  r.add(kAsync, "run_debug_scenario", kOwner, chat::run_debug_scenario, state<AppState>("state"),
        arg<std::string>("scenarioId"));
  r.add(kAsync, "run_all_debug_scenarios", kOwner, chat::run_all_debug_scenarios,
        state<AppState>("state"));
  r.add(kAsync, "get_debug_report", kOwner, chat::get_debug_report, app_handle(),
        state<AppState>("state"));
  r.add(kAsync, "get_log_tail", kOwner, chat::get_log_tail, state<AppState>("state"),
        arg<std::optional<uint64_t>>("lines"));
  // approved is required and forSession may be left out; the row reads both the app state and the
  // runtime.
  r.add(kAsync, "respond_permission", kOwner, chat::respond_permission, state<AppState>("appState"),
        state<CodexRuntime>("codexState"), arg<std::string>("requestId"), arg<bool>("approved"),
        arg<std::optional<bool>>("forSession"));
}

}  // namespace vv::commands
