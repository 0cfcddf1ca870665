#include "store/memory_store.hpp"

#include <fmt/format.h>

#include "store/column_rules.hpp"
#include "store/query.hpp"

namespace vv::store {
namespace {

// Record order differs from the select list: the evidence columns come last in the select.
constexpr auto kMemoryLayout = row_layout<Memory>(
    column_at(0, &Memory::id, rule::text), column_at(1, &Memory::content, rule::text),
    column_at(2, &Memory::category, rule::text), column_at(3, &Memory::confidence, rule::real),
    column_at(4, &Memory::source_session_id, rule::optional_text),
    column_at(5, &Memory::owner_id, rule::text_or(kAssistantOwnerId)),
    column_at(6, &Memory::scope_type, rule::text_or("private")),
    column_at(7, &Memory::scope_id, rule::text_or(kAssistantOwnerId)),
    column_at(8, &Memory::project_scope_id, rule::lenient_optional_text),
    column_at(11, &Memory::kind, rule::text_or("fact")),
    column_at(12, &Memory::evidence_session_id, rule::lenient_optional_text),
    column_at(13, &Memory::evidence_tool_use_id, rule::lenient_optional_text),
    column_at(14, &Memory::last_seen_at, rule::lenient_optional_timestamp),
    column_at(9, &Memory::created_at, rule::timestamp),
    column_at(10, &Memory::updated_at, rule::timestamp));

constexpr auto kSkillLayout = row_layout<SkillRow>(
    column(&SkillRow::id, rule::text), column(&SkillRow::name, rule::text),
    column(&SkillRow::description, rule::text), column(&SkillRow::enabled, rule::flag),
    column(&SkillRow::icon, rule::text), column(&SkillRow::config, rule::text));

constexpr auto kSkillRevisionLayout = row_layout<SkillRevision>(
    column(&SkillRevision::id, rule::text), column(&SkillRevision::skill_id, rule::text),
    column(&SkillRevision::session_id, rule::optional_text),
    column(&SkillRevision::origin, rule::text),
    column(&SkillRevision::diff_summary, rule::optional_text),
    column(&SkillRevision::content_before_hash, rule::optional_text),
    column(&SkillRevision::content_after_hash, rule::optional_text),
    column(&SkillRevision::created_at, rule::timestamp));

constexpr auto kSkillUsageLayout = row_layout<SkillUsage>(
    column(&SkillUsage::skill_id, rule::text), column(&SkillUsage::view_count, rule::integer),
    column(&SkillUsage::use_count, rule::integer), column(&SkillUsage::patch_count, rule::integer),
    column(&SkillUsage::last_used_at, rule::optional_timestamp),
    column(&SkillUsage::last_patched_at, rule::optional_timestamp),
    column(&SkillUsage::state, rule::text), column(&SkillUsage::pinned, rule::flag),
    column(&SkillUsage::created_by, rule::optional_text));

constexpr auto kScheduledTaskLayout = row_layout<ScheduledTask>(
    column(&ScheduledTask::id, rule::text), column(&ScheduledTask::name, rule::text),
    column(&ScheduledTask::description, rule::optional_text),
    column(&ScheduledTask::cron_expression, rule::text),
    column(&ScheduledTask::task_prompt, rule::text),
    column(&ScheduledTask::notify_targets_json, rule::optional_text),
    column(&ScheduledTask::status, rule::text),
    column(&ScheduledTask::last_run_status, rule::optional_text),
    column(&ScheduledTask::run_count, rule::integer),
    column(&ScheduledTask::last_run_at, rule::optional_timestamp),
    column(&ScheduledTask::next_run_at, rule::optional_timestamp),
    column(&ScheduledTask::created_at, rule::timestamp));

constexpr auto kImBindingLayout =
    row_layout<ImSessionBinding>(column(&ImSessionBinding::binding_key, rule::text),
                                 column(&ImSessionBinding::channel, rule::text),
                                 column(&ImSessionBinding::external_conversation_key, rule::text),
                                 column(&ImSessionBinding::session_id, rule::text),
                                 column(&ImSessionBinding::peer_id, rule::text),
                                 column(&ImSessionBinding::peer_name, rule::optional_text),
                                 column(&ImSessionBinding::is_group, rule::flag),
                                 column(&ImSessionBinding::group_name, rule::optional_text),
                                 column(&ImSessionBinding::latest_reply_target, rule::text),
                                 column(&ImSessionBinding::routing_state_json, rule::optional_text),
                                 column(&ImSessionBinding::created_at, rule::timestamp),
                                 column(&ImSessionBinding::updated_at, rule::timestamp),
                                 column(&ImSessionBinding::last_inbound_at, rule::timestamp));

}  // namespace

StoreResult<Memory> map_memory_row(const Row& row) {
  return read_row(row, kMemoryLayout);
}
StoreResult<SkillRow> map_skill_row(const Row& row) {
  return read_row(row, kSkillLayout);
}
StoreResult<SkillRevision> map_skill_revision_row(const Row& row) {
  return read_row(row, kSkillRevisionLayout);
}
StoreResult<SkillUsage> map_skill_usage_row(const Row& row) {
  return read_row(row, kSkillUsageLayout);
}
StoreResult<ScheduledTask> map_scheduled_task_row(const Row& row) {
  return read_row(row, kScheduledTaskLayout);
}
StoreResult<ImSessionBinding> im_session_binding_from_row(const Row& row) {
  return read_row(row, kImBindingLayout);
}

StoreResult<std::optional<ScheduledTask>> db_get_scheduled_task(Connection& conn,
                                                                std::string_view id) {
  return query_one(
      conn, fmt::format("SELECT {} FROM scheduled_tasks WHERE id = ?1", kScheduledTaskColumns),
      {id}, map_scheduled_task_row);
}

StoreResult<void> db_set_scheduled_task_last_run_status(Connection& conn, std::string_view id,
                                                        std::string_view status) {
  auto r =
      execute(conn, "UPDATE scheduled_tasks SET last_run_status = ?1 WHERE id = ?2", {status, id});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<std::vector<Memory>> db_list_memories_by_owner(Connection& conn,
                                                           std::string_view owner_id) {
  return query_all(conn,
                   fmt::format("SELECT {} FROM memories WHERE owner_id = ?1 ORDER BY "
                               "COALESCE(last_seen_at, updated_at, created_at) DESC, "
                               "updated_at DESC, confidence DESC",
                               kMemoryColumns),
                   {owner_id}, map_memory_row);
}

StoreResult<std::optional<ImSessionBinding>> db_get_im_session_binding(
    Connection& conn, std::string_view binding_key) {
  return query_one(conn,
                   fmt::format("SELECT {} FROM im_session_bindings WHERE binding_key = ?1",
                               kImSessionBindingColumns),
                   {binding_key}, im_session_binding_from_row);
}

}  // namespace vv::store
