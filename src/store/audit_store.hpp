// Row mappers of the audit log, plan snapshots and task states (rows written by the MCP host
// process, never by this program), the newest task states, and the three row mappers of the
// global search, whose statements belong to the search command.
//
// The caller holds the main connection's lock for the call. Times that do not parse read as
// the current time. Failures are StoreErrors with SQLite's or the column reader's text.
#pragma once

#include <string_view>
#include <vector>

#include "store/audit_records.hpp"
#include "store/sqlite.hpp"

namespace vv::store {

// "id, session_id, timestamp, tool_name, action, input_summary, result_summary, is_error"
StoreResult<AuditEntry> map_audit_entry_row(const Row& row);
// "id, session_id, label, items_json, created_at"
StoreResult<PlanSnapshot> map_plan_snapshot_row(const Row& row);
// "id, scope_type, scope_id, goal, state_json, summary, status, version, created_at,
// updated_at"
StoreResult<TaskState> map_task_state_row(const Row& row);

// The 100 task states with the greatest stored updated_at texts, greatest first.
StoreResult<std::vector<TaskState>> db_list_task_states(Connection& conn);

// Session hit: "SELECT s.id, <title or 未命名会话>, <source or chat>, <workspace or ?3>".
StoreResult<GlobalSearchRow> map_search_session_hit(const Row& row);
// Artifact hit: "SELECT a.id, a.session_id, a.name, <source>, <workspace or ?3>".
StoreResult<GlobalSearchRow> map_search_artifact_hit(const Row& row);
// Workspace hit: "SELECT id, source, root" (the folder is both title and workspace).
StoreResult<GlobalSearchRow> map_search_workspace_hit(const Row& row);

}  // namespace vv::store
