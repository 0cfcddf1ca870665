/*
 * Reads audit lines, plan snapshots, recent-activity session ids and task states through the
 * shared query helpers, each list query passing a layout and the statement text that follows its
 * select list. It also maps the three kinds of global search rows. Each mapper reads its row by
 * column index through a private layout, then builds a GlobalSearchRow with its kind set.
 */
#include "store/audit_store.hpp"

#include "store/column_rules.hpp"
#include "store/query.hpp"
#include "store/zir_store.hpp"

namespace vv::store {
namespace {

// The columns are read in the order given, which decides the failure reported first.
constexpr auto kSessionHitLayout = row_layout<GlobalSearchRow>(
    column_at(1, &GlobalSearchRow::title, rule::text),
    column_at(0, &GlobalSearchRow::session_id, rule::text),
    column_at(2, &GlobalSearchRow::source, rule::text),
    column_at(3, &GlobalSearchRow::workspace_root, rule::optional_text));

// Intermediate record for an artifact row: artifact_id is required text here, though
// GlobalSearchRow keeps it optional.
struct ArtifactHit {
  std::string title;
  std::string session_id;
  std::string artifact_id;
  std::string source;
  std::optional<std::string> workspace_root;
};
// Column 0 is the artifact id, 1 the session and 2 the name used as title; the title is read
// first, so a bad name is reported before the others.
constexpr auto kArtifactHitLayout =
    row_layout<ArtifactHit>(column_at(2, &ArtifactHit::title, rule::text),
                            column_at(1, &ArtifactHit::session_id, rule::text),
                            column_at(0, &ArtifactHit::artifact_id, rule::text),
                            column_at(3, &ArtifactHit::source, rule::text),
                            column_at(4, &ArtifactHit::workspace_root, rule::optional_text));

// Column 2 feeds both title and workspace_root, so the folder appears twice; column 0 lands in
// session_id.
struct WorkspaceHit {
  std::string title;
  std::string session_id;
  std::string workspace_root;
  std::string source;
};
constexpr auto kWorkspaceHitLayout =
    row_layout<WorkspaceHit>(column_at(2, &WorkspaceHit::title, rule::text),
                             column_at(0, &WorkspaceHit::session_id, rule::text),
                             column_at(2, &WorkspaceHit::workspace_root, rule::text),
                             column_at(1, &WorkspaceHit::source, rule::text));

// Bound as ?1 of the task-state statement.
constexpr int64_t kTaskStateLimit = 100;

}  // namespace

StoreResult<std::vector<AuditEntry>> query_audit_log(Connection& conn,
                                                     const std::optional<std::string>& session_id,
                                                     const std::optional<std::string>& tool_name,
                                                     int64_t limit, int64_t offset) {
  // Only fixed fragments are added to the text; every value is bound.
  std::string rest = "FROM audit_log WHERE 1=1";
  // Each placeholder number is taken from params.size() right after the push, so ?N always names
  // the Nth bound value. Example: with only tool_name set, the text reads "AND tool_name = ?1
  // ORDER BY timestamp DESC LIMIT ?2 OFFSET ?3".
  std::vector<Param> params;
  const auto filter = [&](std::string_view column, const std::optional<std::string>& value) {
    // An absent filter adds neither text nor a parameter, while a present empty string still
    // filters.
    if (!value) return;
    params.emplace_back(*value);
    rest += " AND " + std::string(column) + " = ?" + std::to_string(params.size());
  };
  filter("session_id", session_id);
  filter("tool_name", tool_name);
  params.emplace_back(limit);
  rest += " ORDER BY timestamp DESC LIMIT ?" + std::to_string(params.size());
  params.emplace_back(offset);
  rest += " OFFSET ?" + std::to_string(params.size());
  return query_all(conn, kAuditEntryLayout, rest, Params(params));
}

StoreResult<std::vector<PlanSnapshot>> db_list_plan_snapshots(Connection& conn,
                                                              std::string_view session_id,
                                                              int64_t limit) {
  return query_all(conn, kPlanSnapshotLayout,
                   "FROM plan_snapshots WHERE session_id = ?1 ORDER BY created_at ASC LIMIT ?2",
                   {session_id, limit});
}

StoreResult<std::vector<std::string>> db_recent_activity_session_ids(Connection& conn,
                                                                     int64_t limit) {
  // Pools the three tables' session ids with their times and keeps each session's greatest time;
  // the latest column only orders the groups.
  return query_all(conn,
                   "SELECT session_id, MAX(ts) AS latest FROM ("
                   " SELECT session_id, timestamp AS ts FROM audit_log"
                   " UNION ALL SELECT session_id, created_at AS ts FROM plan_snapshots"
                   " UNION ALL SELECT session_id, created_at AS ts FROM session_artifacts"
                   ") GROUP BY session_id ORDER BY latest DESC LIMIT ?1",
                   {limit}, next_text_column_row);
}

StoreResult<std::vector<TaskState>> db_list_task_states(Connection& conn) {
  return query_all(conn, kTaskStateLayout, "FROM task_states ORDER BY updated_at DESC LIMIT ?1",
                   {kTaskStateLimit});
}

StoreResult<GlobalSearchRow> map_search_session_hit(const Row& row) {
  auto hit = read_row(row, kSessionHitLayout);
  // kind is not a layout column, so it is set only after a successful read; a failed read passes
  // its error through.
  if (hit) hit->kind = "session";
  return hit;
}

StoreResult<GlobalSearchRow> map_search_artifact_hit(const Row& row) {
  auto hit = read_row(row, kArtifactHitLayout);
  if (!hit) return std::unexpected(std::move(hit.error()));
  // Field order is kind, title, source, session_id, artifact_id, workspace_root, as
  // GlobalSearchRow declares them.
  return GlobalSearchRow{"artifact",
                         std::move(hit->title),
                         std::move(hit->source),
                         std::move(hit->session_id),
                         std::move(hit->artifact_id),
                         std::move(hit->workspace_root)};
}

StoreResult<GlobalSearchRow> map_search_workspace_hit(const Row& row) {
  auto hit = read_row(row, kWorkspaceHitLayout);
  if (!hit) return std::unexpected(std::move(hit.error()));
  // Workspace hits carry no artifact, so artifact_id is left empty.
  return GlobalSearchRow{"workspace",
                         std::move(hit->title),
                         std::move(hit->source),
                         std::move(hit->session_id),
                         std::nullopt,
                         std::move(hit->workspace_root)};
}

}  // namespace vv::store
