// Row layouts and store operations of memories, the skill registry, scheduled tasks and IM
// conversation bindings that belong to the database layer; the other statements on these
// tables live with their subsystems and read rows through the layouts here.
//
// The caller holds the main connection's lock for the call. No transaction; look-ups that
// find nothing return absent. Failures are StoreErrors with SQLite's or the column reader's
// text.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "store/column_rules.hpp"
#include "store/memory_records.hpp"
#include "store/sqlite.hpp"

namespace vv::store {

// The tables' column lists: each writes its select list and reads its rows.
// A memory read through kMemoryLayout from a statement with only the first eleven columns
// gets kind "fact", no evidence and no sighting; `memory_type` is always "personal".
inline constexpr auto kMemoryLayout = row_layout<Memory>(
    column("id", &Memory::id, rule::text), column("content", &Memory::content, rule::text),
    column("category", &Memory::category, rule::text),
    column("confidence", &Memory::confidence, rule::real),
    column("source_session_id", &Memory::source_session_id, rule::optional_text),
    column("owner_id", &Memory::owner_id, rule::text_or(kAssistantOwnerId)),
    column("scope_type", &Memory::scope_type, rule::text_or("private")),
    column("scope_id", &Memory::scope_id, rule::text_or(kAssistantOwnerId)),
    column("project_scope_id", &Memory::project_scope_id, rule::lenient_optional_text),
    column("created_at", &Memory::created_at, rule::timestamp),
    column("updated_at", &Memory::updated_at, rule::timestamp),
    column("kind", &Memory::kind, rule::text_or("fact")),
    column("evidence_session_id", &Memory::evidence_session_id, rule::lenient_optional_text),
    column("evidence_tool_use_id", &Memory::evidence_tool_use_id, rule::lenient_optional_text),
    column("last_seen_at", &Memory::last_seen_at, rule::lenient_optional_timestamp));

inline constexpr auto kSkillLayout = row_layout<SkillRow>(
    column("id", &SkillRow::id, rule::text), column("name", &SkillRow::name, rule::text),
    column("description", &SkillRow::description, rule::text),
    column("enabled", &SkillRow::enabled, rule::flag), column("icon", &SkillRow::icon, rule::text),
    column("config", &SkillRow::config, rule::text));

inline constexpr auto kSkillRevisionLayout = row_layout<SkillRevision>(
    column("id", &SkillRevision::id, rule::text),
    column("skill_id", &SkillRevision::skill_id, rule::text),
    column("session_id", &SkillRevision::session_id, rule::optional_text),
    column("origin", &SkillRevision::origin, rule::text),
    column("diff_summary", &SkillRevision::diff_summary, rule::optional_text),
    column("content_before_hash", &SkillRevision::content_before_hash, rule::optional_text),
    column("content_after_hash", &SkillRevision::content_after_hash, rule::optional_text),
    column("created_at", &SkillRevision::created_at, rule::timestamp));

inline constexpr auto kSkillUsageLayout = row_layout<SkillUsage>(
    column("skill_id", &SkillUsage::skill_id, rule::text),
    column("view_count", &SkillUsage::view_count, rule::integer),
    column("use_count", &SkillUsage::use_count, rule::integer),
    column("patch_count", &SkillUsage::patch_count, rule::integer),
    column("last_used_at", &SkillUsage::last_used_at, rule::optional_timestamp),
    column("last_patched_at", &SkillUsage::last_patched_at, rule::optional_timestamp),
    column("state", &SkillUsage::state, rule::text),
    column("pinned", &SkillUsage::pinned, rule::flag),
    column("created_by", &SkillUsage::created_by, rule::optional_text));

inline constexpr auto kScheduledTaskLayout = row_layout<ScheduledTask>(
    column("id", &ScheduledTask::id, rule::text), column("name", &ScheduledTask::name, rule::text),
    column("description", &ScheduledTask::description, rule::optional_text),
    column("cron_expression", &ScheduledTask::cron_expression, rule::text),
    column("task_prompt", &ScheduledTask::task_prompt, rule::text),
    column("notify_targets_json", &ScheduledTask::notify_targets_json, rule::optional_text),
    column("status", &ScheduledTask::status, rule::text),
    column("last_run_status", &ScheduledTask::last_run_status, rule::optional_text),
    column("run_count", &ScheduledTask::run_count, rule::integer),
    column("last_run_at", &ScheduledTask::last_run_at, rule::optional_timestamp),
    column("next_run_at", &ScheduledTask::next_run_at, rule::optional_timestamp),
    column("created_at", &ScheduledTask::created_at, rule::timestamp));

inline constexpr auto kImSessionBindingLayout = row_layout<ImSessionBinding>(
    column("binding_key", &ImSessionBinding::binding_key, rule::text),
    column("channel", &ImSessionBinding::channel, rule::text),
    column("external_conversation_key", &ImSessionBinding::external_conversation_key, rule::text),
    column("session_id", &ImSessionBinding::session_id, rule::text),
    column("peer_id", &ImSessionBinding::peer_id, rule::text),
    column("peer_name", &ImSessionBinding::peer_name, rule::optional_text),
    column("is_group", &ImSessionBinding::is_group, rule::flag),
    column("group_name", &ImSessionBinding::group_name, rule::optional_text),
    column("latest_reply_target", &ImSessionBinding::latest_reply_target, rule::text),
    column("routing_state_json", &ImSessionBinding::routing_state_json, rule::optional_text),
    column("created_at", &ImSessionBinding::created_at, rule::timestamp),
    column("updated_at", &ImSessionBinding::updated_at, rule::timestamp),
    column("last_inbound_at", &ImSessionBinding::last_inbound_at, rule::timestamp));

[[nodiscard]] StoreResult<std::optional<ScheduledTask>> db_get_scheduled_task(Connection& conn,
                                                                              std::string_view id);
// An id that names no task changes nothing and is no error.
[[nodiscard]] StoreResult<void> db_set_scheduled_task_last_run_status(Connection& conn,
                                                                      std::string_view id,
                                                                      std::string_view status);

// One owner's memories: most recently seen first (updated, then created, standing in for a
// missing sighting), then most recently updated, then most confident.
[[nodiscard]] StoreResult<std::vector<Memory>> db_list_memories_by_owner(Connection& conn,
                                                                         std::string_view owner_id);

[[nodiscard]] StoreResult<std::optional<ImSessionBinding>> db_get_im_session_binding(
    Connection& conn, std::string_view binding_key);

}  // namespace vv::store
