/*
 * Declares the JSON form of each chat-side row record named in the header. Each form is a list of
 * `json::field` entries that pairs a JSON key with a member. The order of the entries is the order
 * in which the keys are written, so moving an entry changes the text that replies carry. Every key
 * is the member's own name, unchanged. Only `ChatSession` flags any field with `kOmitAbsent`. The
 * other records list their fields without flags, and per the header their absent values are
 * written as null.
 */
#include "store/records/chat_row_json.hpp"

#include "util/json/record.hpp"

namespace vv::store {

// The six fields flagged `kOmitAbsent`, from `workspace_root` through `allow_outside_workspace`,
// are left out of the object when absent instead of being written as null. A reader of a session
// must therefore treat a missing key as absent. For example, an unpinned session has no
// `pinned_at` key at all, while `last_compacted_at`, which carries no flag, is still written when
// it has no value. A new optional session field gets the null form unless `kOmitAbsent` is added
// to it.
VV_JSON_SCHEMA(ChatSession, "ChatSession", json::field("id", &ChatSession::id),
               json::field("title", &ChatSession::title),
               json::field("status", &ChatSession::status),
               json::field("source", &ChatSession::source),
               json::field("created_at", &ChatSession::created_at),
               json::field("updated_at", &ChatSession::updated_at),
               json::field("message_count", &ChatSession::message_count),
               json::field("rolling_summary", &ChatSession::rolling_summary),
               json::field("rolling_summary_version", &ChatSession::rolling_summary_version),
               json::field("total_input_tokens", &ChatSession::total_input_tokens),
               json::field("total_output_tokens", &ChatSession::total_output_tokens),
               json::field("last_compacted_at", &ChatSession::last_compacted_at),
               json::field("workspace_root", &ChatSession::workspace_root, json::kOmitAbsent),
               json::field("pinned_at", &ChatSession::pinned_at, json::kOmitAbsent),
               json::field("archived_at", &ChatSession::archived_at, json::kOmitAbsent),
               json::field("pool_session_id", &ChatSession::pool_session_id, json::kOmitAbsent),
               json::field("policy_mode", &ChatSession::policy_mode, json::kOmitAbsent),
               json::field("allow_outside_workspace", &ChatSession::allow_outside_workspace,
                           json::kOmitAbsent))

VV_JSON_SCHEMA(ChatMessage, "ChatMessage", json::field("id", &ChatMessage::id),
               json::field("session_id", &ChatMessage::session_id),
               json::field("role", &ChatMessage::role),
               json::field("content", &ChatMessage::content),
               json::field("created_at", &ChatMessage::created_at),
               json::field("tool_calls_json", &ChatMessage::tool_calls_json),
               json::field("tool_results_json", &ChatMessage::tool_results_json),
               json::field("turn_index", &ChatMessage::turn_index),
               json::field("context_json", &ChatMessage::context_json))

VV_JSON_SCHEMA(TurnExecutionEvent, "TurnExecutionEvent", json::field("id", &TurnExecutionEvent::id),
               json::field("session_id", &TurnExecutionEvent::session_id),
               json::field("turn_id", &TurnExecutionEvent::turn_id),
               json::field("sequence", &TurnExecutionEvent::sequence),
               json::field("event_type", &TurnExecutionEvent::event_type),
               json::field("payload", &TurnExecutionEvent::payload),
               json::field("created_at", &TurnExecutionEvent::created_at))

VV_JSON_SCHEMA(SessionArtifact, "SessionArtifact", json::field("id", &SessionArtifact::id),
               json::field("session_id", &SessionArtifact::session_id),
               json::field("name", &SessionArtifact::name),
               json::field("artifact_type", &SessionArtifact::artifact_type),
               json::field("uri", &SessionArtifact::uri),
               json::field("content_summary", &SessionArtifact::content_summary),
               json::field("source_tool", &SessionArtifact::source_tool),
               json::field("tool_use_id", &SessionArtifact::tool_use_id),
               json::field("metadata_json", &SessionArtifact::metadata_json),
               json::field("created_at", &SessionArtifact::created_at))

VV_JSON_SCHEMA(AuditEntry, "AuditEntry", json::field("id", &AuditEntry::id),
               json::field("session_id", &AuditEntry::session_id),
               json::field("timestamp", &AuditEntry::timestamp),
               json::field("tool_name", &AuditEntry::tool_name),
               json::field("action", &AuditEntry::action),
               json::field("input_summary", &AuditEntry::input_summary),
               json::field("result_summary", &AuditEntry::result_summary),
               json::field("is_error", &AuditEntry::is_error))

VV_JSON_SCHEMA(PlanSnapshot, "PlanSnapshot", json::field("id", &PlanSnapshot::id),
               json::field("session_id", &PlanSnapshot::session_id),
               json::field("label", &PlanSnapshot::label),
               json::field("items_json", &PlanSnapshot::items_json),
               json::field("created_at", &PlanSnapshot::created_at))

VV_JSON_SCHEMA(ScheduledTask, "ScheduledTask", json::field("id", &ScheduledTask::id),
               json::field("name", &ScheduledTask::name),
               json::field("description", &ScheduledTask::description),
               json::field("cron_expression", &ScheduledTask::cron_expression),
               json::field("task_prompt", &ScheduledTask::task_prompt),
               json::field("notify_targets_json", &ScheduledTask::notify_targets_json),
               json::field("status", &ScheduledTask::status),
               json::field("last_run_status", &ScheduledTask::last_run_status),
               json::field("run_count", &ScheduledTask::run_count),
               json::field("last_run_at", &ScheduledTask::last_run_at),
               json::field("next_run_at", &ScheduledTask::next_run_at),
               json::field("created_at", &ScheduledTask::created_at))

}  // namespace vv::store
