/*
 * Builds three global-search SQL statements (sessions, artifacts and workspace folders) and runs
 * them one after another on the caller's connection. All three share one visible-session
 * condition, assembled from the constant name tables, and one set of four bound values: ?1 is the
 * query, ?2 the mobile flag, ?3 the default workspace and ?4 the row limit. Each statement's text
 * is built once, on first use, and kept in a function-local static. The first query that fails
 * ends the search, and its error is returned in place of any hits.
 */
#include "store/search_store.hpp"

#include <array>
#include <string>

#include "store/audit_store.hpp"
#include "store/query.hpp"

namespace vv::store {
namespace {

// Lower-cased sources and ids of the sessions the system runs for itself.
constexpr std::array kHiddenSources = {
    "heartbeat",      "heartbeat_pool",          "codex_heartbeat_global", "codex_heartbeat_pool",
    "codex_corbelin", "nerivo_inbox_global",     "nerivo_inbox_pool",      "nerivo_internal",
    "nerivo_pool",    "nerivo_heartbeat_global", "nerivo_heartbeat_pool",  "mobile_executor"};
// Compared as whole values against lower(s.id).
constexpr std::array kHiddenIds = {"heartbeat", "tormalind_heartbeat_global",
                                   "nerivo_inbox_global"};
// Each prefix becomes its own comparison against the first prefix-length characters of the
// lower-cased id.
constexpr std::array kHiddenIdPrefixes = {"ondrelle_pool_", "nerivo_pool_", "zir_"};

// Joins the names as SQL string literals separated by commas, so {"a","b"} gives 'a','b'. Names go
// into the SQL as written, so every table passed here must hold no single quote.
template <size_t N>
std::string quoted_list(const std::array<const char*, N>& names) {
  std::string out;
  for (const char* name : names) {
    // Puts a comma before every name except the first.
    if (!out.empty()) out += ',';
    out += '\'';
    out += name;
    out += '\'';
  }
  return out;
}

// The visible-session condition on "sessions s", built once from the constant tables above.
// ?2 admits shared "mobile" sessions; the search binds it to 0, so every session whose source
// begins with "mobile" is left out.
const std::string& visible_sessions() {
  // The lambda runs once, on the first call, and every later call returns the same string.
  static const std::string sql = [] {
    std::string s = "s.archived_at IS NULL AND lower(COALESCE(s.source,'chat')) NOT IN (" +
                    quoted_list(kHiddenSources) + ") AND lower(s.id) NOT IN (" +
                    quoted_list(kHiddenIds) + ")";
    // With the prefix "zir_" (size 4), this appends AND substr(lower(s.id),1,4) != 'zir_'.
    for (std::string_view prefix : kHiddenIdPrefixes) {
      s += " AND substr(lower(s.id),1," + std::to_string(prefix.size()) + ") != '" +
           std::string(prefix) + "'";
    }
    // This compares the first six characters, so "mobile_executor" and any other source beginning
    // with "mobile" is also left out. The one exception is a source that is exactly "mobile" while
    // ?2 is 1.
    s += " AND (substr(lower(COALESCE(s.source,'chat')),1,6) != 'mobile'"
         " OR (?2=1 AND s.source='mobile'))";
    return s;
  }();
  return sql;
}

// A NULL, empty or all-blank workspace_root falls back to ?3, the default workspace.
constexpr std::string_view kRoot = "COALESCE(NULLIF(trim(s.workspace_root),''),?3)";

// A title equal to the query, ignoring ASCII case, ranks 0 and comes first. After that, rows are
// ordered by newest updated_at, and id settles ties. An empty ?1 matches every visible session.
const std::string& session_sql() {
  static const std::string sql =
      "SELECT s.id,COALESCE(NULLIF(s.title,''),'未命名会话'),COALESCE(s.source,'chat')," +
      std::string(kRoot) + " FROM sessions s WHERE " + visible_sessions() +
      " AND (?1='' OR instr(lower(COALESCE(s.title,'')),lower(?1))>0"
      " OR instr(lower(s.id),lower(?1))>0)"
      " ORDER BY CASE WHEN lower(COALESCE(s.title,''))=lower(?1) THEN 0 ELSE 1 END,"
      "s.updated_at DESC,s.id LIMIT ?4";
  return sql;
}

// The join applies the session filter to artifacts, so an artifact of a hidden or archived session
// never appears. A NULL uri is treated as empty text.
const std::string& artifact_sql() {
  static const std::string sql =
      "SELECT a.id,a.session_id,a.name,COALESCE(s.source,'chat')," + std::string(kRoot) +
      " FROM session_artifacts a JOIN sessions s ON s.id=a.session_id WHERE " + visible_sessions() +
      " AND (?1='' OR instr(lower(a.name),lower(?1))>0"
      " OR instr(lower(COALESCE(a.uri,'')),lower(?1))>0)"
      " ORDER BY a.created_at DESC,a.id LIMIT ?4";
  return sql;
}

// ROW_NUMBER picks each folder's latest-updated session before the query filter runs, so the row
// shown for a matching folder is always its newest session. The root!='' test drops folderless
// sessions when ?3 is also empty.
const std::string& workspace_sql() {
  static const std::string sql =
      "WITH visible AS (SELECT s.id AS id,COALESCE(s.source,'chat') AS source,"
      "s.updated_at AS updated_at," +
      std::string(kRoot) + " AS root FROM sessions s WHERE " + visible_sessions() +
      "), ranked AS (SELECT id,source,updated_at,root,"
      "ROW_NUMBER() OVER (PARTITION BY root ORDER BY updated_at DESC,id) AS position"
      " FROM visible)"
      " SELECT id,source,root FROM ranked WHERE position=1 AND root!=''"
      " AND (?1='' OR instr(lower(root),lower(?1))>0) ORDER BY updated_at DESC,id LIMIT ?4";
  return sql;
}

}  // namespace

// Queries run in a fixed order (sessions, artifacts, workspaces) and fill the matching field of
// hits.
StoreResult<GlobalSearchHits> db_global_search(Connection& conn, std::string_view query,
                                               std::string_view default_workspace,
                                               int64_t row_limit) {
  // Named so that the values outlive every statement below.
  const std::array<Param, 4> values{query, int64_t{0}, default_workspace, row_limit};
  // Every statement uses all four placeholders, so one binding set serves all three queries.
  const Params params((std::span<const Param>(values)));
  GlobalSearchHits hits;
  auto sessions = query_all(conn, session_sql(), params, map_search_session_hit);
  // An error here returns at once, and the partly filled hits are discarded.
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  hits.sessions = std::move(*sessions);
  auto artifacts = query_all(conn, artifact_sql(), params, map_search_artifact_hit);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  hits.artifacts = std::move(*artifacts);
  auto workspaces = query_all(conn, workspace_sql(), params, map_search_workspace_hit);
  if (!workspaces) return std::unexpected(std::move(workspaces.error()));
  hits.workspaces = std::move(*workspaces);
  return hits;
}

}  // namespace vv::store
