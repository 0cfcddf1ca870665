// Row mappers and store operations of memories, the skill registry, scheduled tasks and IM
// conversation bindings that belong to the database layer; the other statements on these
// tables live with their subsystems and map rows through the mappers here.
//
// The caller holds the main connection's lock for the call. No transaction; look-ups that
// find nothing return absent. Failures are StoreErrors with SQLite's or the column reader's
// text.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "store/memory_records.hpp"
#include "store/sqlite.hpp"

namespace vv::store {

// The full memory select, in column order.
inline constexpr std::string_view kMemoryColumns =
    "id, content, category, confidence, source_session_id, owner_id, scope_type, scope_id, "
    "project_scope_id, created_at, updated_at, kind, evidence_session_id, evidence_tool_use_id, "
    "last_seen_at";
inline constexpr std::string_view kScheduledTaskColumns =
    "id, name, description, cron_expression, task_prompt, notify_targets_json, status, "
    "last_run_status, run_count, last_run_at, next_run_at, created_at";
inline constexpr std::string_view kImSessionBindingColumns =
    "binding_key, channel, external_conversation_key, session_id, peer_id, peer_name, is_group, "
    "group_name, latest_reply_target, routing_state_json, created_at, updated_at, "
    "last_inbound_at";

// kMemoryColumns, or only its first eleven (then kind "fact", no evidence, never seen).
// `memory_type` is always "personal".
StoreResult<Memory> map_memory_row(const Row& row);
// "id, name, description, enabled, icon, config"
StoreResult<SkillRow> map_skill_row(const Row& row);
// "id, skill_id, session_id, origin, diff_summary, content_before_hash, content_after_hash,
// created_at"
StoreResult<SkillRevision> map_skill_revision_row(const Row& row);
// "skill_id, view_count, use_count, patch_count, last_used_at, last_patched_at, state, pinned,
// created_by"
StoreResult<SkillUsage> map_skill_usage_row(const Row& row);
// kScheduledTaskColumns
StoreResult<ScheduledTask> map_scheduled_task_row(const Row& row);
// kImSessionBindingColumns
StoreResult<ImSessionBinding> im_session_binding_from_row(const Row& row);

StoreResult<std::optional<ScheduledTask>> db_get_scheduled_task(Connection& conn,
                                                                std::string_view id);
// An id that names no task changes nothing and is no error.
StoreResult<void> db_set_scheduled_task_last_run_status(Connection& conn, std::string_view id,
                                                        std::string_view status);

// One owner's memories: most recently seen first (updated, then created, standing in for a
// missing sighting), then most recently updated, then most confident.
StoreResult<std::vector<Memory>> db_list_memories_by_owner(Connection& conn,
                                                           std::string_view owner_id);

StoreResult<std::optional<ImSessionBinding>> db_get_im_session_binding(
    Connection& conn, std::string_view binding_key);

}  // namespace vv::store
