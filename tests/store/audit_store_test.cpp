/*
 * Checks how audit, plan snapshot, task state and search-hit rows decode through their row layouts
 * and mappers on a migrated database. Each test inserts rows with raw SQL. It reads them through
 * query_one, query_all, for_each_row or db_list_task_states, then compares either a formatted
 * rendering or the exact error text. The describe overloads and hits turn success and failure
 * alike into strings, so one expectation pins both the decoded fields and the first column error.
 * Times stored without a zone decode to the moment of reading, which tests confirm against a
 * utc_now taken just before the read.
 */
#include "store/audit_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/query.hpp"
#include "store/session_store.hpp"
#include "store_test_support.hpp"

namespace vv::store {
namespace {

using testing::exec;
using testing::TempHome;

// Adds nothing to MigratedDb; it only gives these tests their own suite name.
class AuditRows : public testing::MigratedDb {};

// Prints the fields separated by "|". The timestamp goes through json_time_text, absent optionals
// show as "<absent>" and is_error as true or false.
std::string describe(const StoreResult<AuditEntry>& r) {
  if (!r) return "error: " + r.error().text();
  return fmt::format("{}|{}|{}|{}|{}|{}", r->id, json_time_text(r->timestamp), r->tool_name,
                     r->input_summary.value_or("<absent>"), r->result_summary.value_or("<absent>"),
                     r->is_error);
}

// a1's 10:00+08:00 normalizes to 02:00Z. a2's space separator and ".5" fraction read as
// 02:00:00.500Z, and its is_error of 2 reads as true. a4 keeps text in column 7, so its read
// fails.
TEST_F(AuditRows, AuditLinesReadUnderTheirColumnRules) {
  exec(conn(),
       "INSERT INTO audit_log VALUES "
       "('a1','s','2026-01-01T10:00:00+08:00','shell','run',NULL,'ok',0);"
       "INSERT INTO audit_log VALUES ('a2','s','2026-01-01 02:00:00.5Z','shell','run','ls',NULL,2);"
       "INSERT INTO audit_log VALUES ('a3','s','2026-01-01T00:00:00Z','grep','find','x','y',1);"
       "INSERT INTO audit_log VALUES "
       "('a4','s','2026-01-01T00:00:00Z','grep','find','x','y','yes');");
  auto read = [&](const char* id) {
    auto r = query_one(conn(),
                       "SELECT id, session_id, timestamp, tool_name, action, input_summary, "
                       "result_summary, is_error FROM audit_log WHERE id = ?1",
                       {id}, kAuditEntryLayout);
    if (!r) return "error: " + r.error().text();
    return describe(**r);
  };
  EXPECT_EQ(read("a1"), "a1|2026-01-01T02:00:00Z|shell|<absent>|ok|false");
  EXPECT_EQ(read("a2"), "a2|2026-01-01T02:00:00.500Z|shell|ls|<absent>|true");
  EXPECT_EQ(read("a3"), "a3|2026-01-01T00:00:00Z|grep|x|y|true");
  EXPECT_EQ(read("a4"), "error: Invalid column type Text at index: 7, name: is_error");

  // Because a4 fails, the whole ordered list fails with a4's error rather than returning the
  // readable rows.
  auto all = query_all(conn(),
                       "SELECT id, session_id, timestamp, tool_name, action, input_summary, "
                       "result_summary, is_error FROM audit_log WHERE 1=1 ORDER BY timestamp DESC",
                       {}, kAuditEntryLayout);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "Invalid column type Text at index: 7, name: is_error");
}

// p1 sets only id, session and created_at, and reads back with an empty label and "[]" items. Its
// datetime('now') value has no zone, so it must read as a time no earlier than before.
TEST_F(AuditRows, PlanSnapshotsWithoutZoneReadAsNow) {
  db_ensure_session(conn(), "s", "t", "chat").value();
  exec(conn(),
       "INSERT INTO plan_snapshots (id, session_id, created_at) VALUES ('p1','s',datetime('now'));"
       "INSERT INTO plan_snapshots VALUES "
       "('p2','s','步骤','[{\"id\":\"1\"}]','2026-01-01T00:00:00Z');");
  // Taken after the insert and before the read, so the created_at check shows that the zoneless
  // time resolves when the row is read.
  UtcTime before = utc_now();
  auto plans = query_all(conn(),
                         "SELECT id, session_id, label, items_json, created_at FROM plan_snapshots "
                         "WHERE session_id = ?1 ORDER BY created_at ASC LIMIT ?2",
                         {"s", int64_t{10}}, kPlanSnapshotLayout);
  ASSERT_TRUE(plans) << plans.error().text();
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0].id, "p2");
  EXPECT_EQ((*plans)[0].label, "步骤");
  EXPECT_EQ((*plans)[0].items_json, R"([{"id":"1"}])");
  EXPECT_EQ((*plans)[1].label, "");
  EXPECT_EQ((*plans)[1].items_json, "[]");
  EXPECT_GE((*plans)[1].created_at, before);
}

// The 150 rows get updated_at minutes i/60 and seconds i%60, so t149 has the newest time,
// 00:02:29. The list returns the newest 100, t149 down to t050. Columns the insert leaves out read
// back as scope_type "session", state_json "{}", status "active" and version 1.
TEST_F(AuditRows, NewestHundredTaskStates) {
  std::string sql;
  for (int i = 0; i < 150; ++i) {
    // {0:03} zero-pads the id; for example i = 75 gives t075 updated at 00:01:15.
    sql += fmt::format(
        "INSERT INTO task_states (id, scope_id, created_at, updated_at) VALUES "
        "('t{0:03}', 's', '2026-01-01T00:00:00Z', '2026-01-01T00:{1:02}:{2:02}Z');",
        i, i / 60, i % 60);
  }
  exec(conn(), sql);
  auto states = db_list_task_states(conn());
  ASSERT_TRUE(states) << states.error().text();
  ASSERT_EQ(states->size(), 100u);
  EXPECT_EQ(states->front().id, "t149");
  EXPECT_EQ(states->back().id, "t050");
  const TaskState& s = states->front();
  EXPECT_EQ(s.scope_type, "session");
  EXPECT_EQ(s.state_json, "{}");
  EXPECT_EQ(s.status, "active");
  EXPECT_EQ(s.version, 1);
  EXPECT_EQ(json_time_text(s.updated_at), "2026-01-01T00:02:29Z");

  // A time without a zone reads as now, but still sorts by its stored text.
  exec(conn(),
       "INSERT INTO task_states (id, scope_id, created_at, updated_at) VALUES "
       "('sqlite', 's', datetime('now'), '2026-01-01 00:02:30');");
  UtcTime before = utc_now();
  states = db_list_task_states(conn());
  ASSERT_TRUE(states);
  EXPECT_EQ(states->front().id, "t149");  // "2026-01-01 ..." sorts below "2026-01-01T..."
  EXPECT_EQ(states->back().id, "t050");
  // A 2027 time sorts above every 2026 text, so this row now leads; both of its zoneless times
  // still read as now.
  exec(conn(), "UPDATE task_states SET updated_at = '2027-01-01 00:00:00' WHERE id = 'sqlite'");
  states = db_list_task_states(conn());
  ASSERT_TRUE(states);
  EXPECT_EQ(states->front().id, "sqlite");
  EXPECT_GE(states->front().created_at, before);
  EXPECT_GE(states->front().updated_at, before);

  // One non-integer version among all the rows fails the whole listing; index 7 is version's
  // position in the listing's select.
  exec(conn(), "UPDATE task_states SET version = 'two' WHERE id = 't100'");
  auto broken = db_list_task_states(conn());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "Invalid column type Text at index: 7, name: version");
}

// Same rendering for search hits, with artifact_id and workspace_root shown as "<absent>" when
// missing.
std::string describe(const StoreResult<GlobalSearchRow>& r) {
  if (!r) return "error: " + r.error().text();
  return fmt::format("{}|{}|{}|{}|{}|{}", r->kind, r->title, r->source, r->session_id,
                     r->artifact_id.value_or("<absent>"), r->workspace_root.value_or("<absent>"));
}

// Runs sql with for_each_row and renders every mapped row with describe, so a row the mapper
// rejects appears as an "error:" line without ending the list. A failure of the iteration itself
// appends one more error line.
template <class Mapper>
std::vector<std::string> hits(Connection& conn, std::string_view sql, const Params& params,
                              Mapper map) {
  std::vector<std::string> out;
  auto r = for_each_row(conn, sql, params, [&](const Row& row) -> StoreResult<bool> {
    out.push_back(describe(map(row)));
    return true;
  });
  if (!r) out.push_back("error: " + r.error().text());
  return out;
}

// updated_at orders the sessions s1, s2, s3. Each statement tests ?2 >= 0 only so that it takes a
// second parameter. A blank or NULL title becomes the fallback name, and a blank root falls back
// to ?3. With ?3 NULL, s1's root is absent; with "/fallback" it takes that value.
TEST_F(AuditRows, SearchHitsFromTheirStatements) {
  exec(conn(),
       "INSERT INTO sessions (id, title, status, source, created_at, updated_at, workspace_root) "
       "VALUES "
       "('s1', '', 'idle', 'chat', '2026-01-01T00:00:00Z', '2026-01-01T00:00:03Z', NULL),"
       "('s2', '计划', 'idle', 'mobile', '2026-01-01T00:00:00Z', '2026-01-01T00:00:02Z', '  /w  '),"
       "('s3', NULL, 'idle', 'chat', '2026-01-01T00:00:00Z', '2026-01-01T00:00:01Z', '/w');"
       "INSERT INTO session_artifacts (id, session_id, name, created_at) VALUES "
       "('a1', 's2', 'plan.md', '2026-01-01T00:00:00Z');");
  const std::string session_sql =
      "SELECT s.id,COALESCE(NULLIF(s.title,''),'未命名会话'),COALESCE(s.source,'chat'),"
      "COALESCE(NULLIF(trim(s.workspace_root),''),?3) FROM sessions s "
      "WHERE s.id LIKE ?1 AND ?2 >= 0 ORDER BY s.updated_at DESC";
  EXPECT_EQ(hits(conn(), session_sql, {"%", int64_t{0}, nullptr}, map_search_session_hit),
            (std::vector<std::string>{"session|未命名会话|chat|s1|<absent>|<absent>",
                                      "session|计划|mobile|s2|<absent>|/w",
                                      "session|未命名会话|chat|s3|<absent>|/w"}));
  EXPECT_EQ(hits(conn(), session_sql, {"s1", int64_t{0}, "/fallback"}, map_search_session_hit),
            std::vector<std::string>{"session|未命名会话|chat|s1|<absent>|/fallback"});

  // The artifact hit takes source and trimmed root from its joined session, s2.
  const std::string artifact_sql =
      "SELECT a.id,a.session_id,a.name,COALESCE(s.source,'chat'),"
      "COALESCE(NULLIF(trim(s.workspace_root),''),?3) FROM session_artifacts a "
      "JOIN sessions s ON s.id = a.session_id WHERE a.name LIKE ?1 AND ?2 >= 0";
  EXPECT_EQ(hits(conn(), artifact_sql, {"%plan%", int64_t{0}, nullptr}, map_search_artifact_hit),
            std::vector<std::string>{"artifact|plan.md|mobile|s2|a1|/w"});

  // s2's "  /w  " and s3's "/w" both trim to /w, and ROW_NUMBER keeps only the newer, s2. s1 has
  // no root and is left out.
  const std::string workspace_sql =
      "WITH visible AS (SELECT id, COALESCE(source,'chat') AS source, trim(workspace_root) AS "
      "root, "
      "updated_at FROM sessions WHERE NULLIF(trim(workspace_root),'') IS NOT NULL), "
      "ranked AS (SELECT id, source, root, ROW_NUMBER() OVER (PARTITION BY root ORDER BY "
      "updated_at DESC) AS position FROM visible) "
      "SELECT id,source,root FROM ranked WHERE position=1 AND root LIKE ?1";
  EXPECT_EQ(hits(conn(), workspace_sql, {"%"}, map_search_workspace_hit),
            std::vector<std::string>{"workspace|/w|mobile|s2|<absent>|/w"});

  // When several columns fail, the one read first is reported.
  struct Case {
    std::string sql;
    StoreResult<GlobalSearchRow> (*map)(const Row&);
    std::string want;
  } failures[] = {
      {"SELECT NULL AS id, NULL AS title, NULL AS source, NULL AS root", map_search_session_hit,
       "error: Invalid column type Null at index: 1, name: title"},
      {"SELECT 'i' AS id, 't' AS title, 's' AS source, 5 AS root", map_search_session_hit,
       "error: Invalid column type Integer at index: 3, name: root"},
      {"SELECT NULL AS id, NULL AS sid, NULL AS name, NULL AS source, NULL AS root",
       map_search_artifact_hit, "error: Invalid column type Null at index: 2, name: name"},
      {"SELECT NULL AS id, 's' AS sid, 'n' AS name, 'c' AS source, NULL AS root",
       map_search_artifact_hit, "error: Invalid column type Null at index: 0, name: id"},
      {"SELECT 'i' AS id, 's' AS sid, 'n' AS name, 'c' AS source", map_search_artifact_hit,
       "error: Invalid column index: 4"},
      {"SELECT NULL AS id, NULL AS source, NULL AS root", map_search_workspace_hit,
       "error: Invalid column type Null at index: 2, name: root"},
      {"SELECT NULL AS id, NULL AS source, '/w' AS root", map_search_workspace_hit,
       "error: Invalid column type Null at index: 0, name: id"},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(hits(conn(), c.sql, {}, c.map), std::vector<std::string>{c.want}) << c.sql;
  }
}

}  // namespace
}  // namespace vv::store
