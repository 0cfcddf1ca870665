// Row layouts of the audit log, plan snapshots and task states (rows written by the MCP host
// process, never by this program), the newest task states, and the three row mappers of the
// global search, whose statements belong to the search command.
//
// The caller holds the main connection's lock for the call. Times that do not parse read as
// the current time. Failures are StoreErrors with SQLite's or the column reader's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/audit_records.hpp"
#include "store/column_rules.hpp"
#include "store/sqlite.hpp"

namespace vv::store {

// The tables' column lists: each writes its select list and reads its rows.
inline constexpr auto kAuditEntryLayout = row_layout<AuditEntry>(
    column("id", &AuditEntry::id, rule::text),
    column("session_id", &AuditEntry::session_id, rule::text),
    column("timestamp", &AuditEntry::timestamp, rule::timestamp),
    column("tool_name", &AuditEntry::tool_name, rule::text),
    column("action", &AuditEntry::action, rule::text),
    column("input_summary", &AuditEntry::input_summary, rule::optional_text),
    column("result_summary", &AuditEntry::result_summary, rule::optional_text),
    column("is_error", &AuditEntry::is_error, rule::flag));

inline constexpr auto kPlanSnapshotLayout =
    row_layout<PlanSnapshot>(column("id", &PlanSnapshot::id, rule::text),
                             column("session_id", &PlanSnapshot::session_id, rule::text),
                             column("label", &PlanSnapshot::label, rule::text),
                             column("items_json", &PlanSnapshot::items_json, rule::text),
                             column("created_at", &PlanSnapshot::created_at, rule::timestamp));

inline constexpr auto kTaskStateLayout =
    row_layout<TaskState>(column("id", &TaskState::id, rule::text),
                          column("scope_type", &TaskState::scope_type, rule::text),
                          column("scope_id", &TaskState::scope_id, rule::text),
                          column("goal", &TaskState::goal, rule::text),
                          column("state_json", &TaskState::state_json, rule::text),
                          column("summary", &TaskState::summary, rule::text),
                          column("status", &TaskState::status, rule::text),
                          column("version", &TaskState::version, rule::integer),
                          column("created_at", &TaskState::created_at, rule::timestamp),
                          column("updated_at", &TaskState::updated_at, rule::timestamp));

// Audit lines newest first by their stored timestamp text, optionally only one session's
// and/or one tool's (an empty text is a filter like any other). `limit` and `offset` follow
// SQLite: a negative limit reads every row, a negative offset skips nothing. The first
// unreadable row fails the whole read.
[[nodiscard]] StoreResult<std::vector<AuditEntry>> query_audit_log(
    Connection& conn, const std::optional<std::string>& session_id,
    const std::optional<std::string>& tool_name, int64_t limit, int64_t offset);

// A session's plan snapshots, the oldest `limit` by created_at text, oldest first.
[[nodiscard]] StoreResult<std::vector<PlanSnapshot>> db_list_plan_snapshots(
    Connection& conn, std::string_view session_id, int64_t limit);

// The ids of the sessions with the latest activity (audit lines, plan snapshots, artifacts;
// times compared as stored text), latest first, at most `limit`. Ids without a session row
// are listed too.
[[nodiscard]] StoreResult<std::vector<std::string>> db_recent_activity_session_ids(Connection& conn,
                                                                                   int64_t limit);

// The 100 task states with the greatest stored updated_at texts, greatest first.
[[nodiscard]] StoreResult<std::vector<TaskState>> db_list_task_states(Connection& conn);

// Session hit: "SELECT s.id, <title or 未命名会话>, <source or chat>, <workspace or ?3>".
[[nodiscard]] StoreResult<GlobalSearchRow> map_search_session_hit(const Row& row);
// Artifact hit: "SELECT a.id, a.session_id, a.name, <source>, <workspace or ?3>".
[[nodiscard]] StoreResult<GlobalSearchRow> map_search_artifact_hit(const Row& row);
// Workspace hit: "SELECT id, source, root" (the folder is both title and workspace).
[[nodiscard]] StoreResult<GlobalSearchRow> map_search_workspace_hit(const Row& row);

}  // namespace vv::store
