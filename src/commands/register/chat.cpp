// Front-end commands of the chat sessions and turns subsystem.
//
// A `pending` row answers NOT_IMPLEMENTED until its body is built; building one replaces the
// row with `add`, the body and its typed parameters.
#include "commands/register/registrations.hpp"

namespace vv::commands {

void register_chat_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kChat;
  r.pending(kAsync, "codex_runtime_diagnostic", kOwner);
  r.pending(kAsync, "codex_chat_send", kOwner);
  r.pending(kAsync, "codex_chat_cancel", kOwner);
  r.pending(kAsync, "get_artifact_preview", kOwner);
  r.pending(kAsync, "save_artifact_copy", kOwner);
  r.pending(kAsync, "usage_get", kOwner);
  r.pending(kAsync, "global_search", kOwner);
  r.pending(kAsync, "usage_set_budget", kOwner);
  r.pending(kAsync, "get_session_activity_log", kOwner);
  r.pending(kAsync, "get_audit_log", kOwner);
  r.pending(kAsync, "clear_audit_log", kOwner);
  r.pending(kAsync, "create_session", kOwner);
  r.pending(kAsync, "list_sessions", kOwner);
  r.pending(kAsync, "delete_session", kOwner);
  r.pending(kAsync, "rename_session", kOwner);
  r.pending(kAsync, "set_session_workspace", kOwner);
  r.pending(kAsync, "get_messages", kOwner);
  r.pending(kAsync, "get_turn_execution_history", kOwner);
  r.pending(kAsync, "list_session_artifacts", kOwner);
  r.pending(kAsync, "chat_cancel", kOwner);
  r.pending(kAsync, "get_context_preview", kOwner);
  r.pending(kAsync, "list_debug_scenarios", kOwner);
  r.pending(kAsync, "run_debug_scenario", kOwner);
  r.pending(kAsync, "run_all_debug_scenarios", kOwner);
  r.pending(kAsync, "get_debug_report", kOwner);
  r.pending(kAsync, "get_log_tail", kOwner);
  r.pending(kAsync, "respond_permission", kOwner);
}

}  // namespace vv::commands
