/*
 * Tests that the store's row layouts turn SQLite rows into Memory, skill, skill revision, skill
 * usage, scheduled task and IM binding records. Optional columns that are null, wrongly typed or
 * unparsable fall back to defaults, while required columns fail with an error naming the column's
 * type and index. Each test works on a migrated connection from the fixture: it inserts rows with
 * raw SQL, then reads them back through query_one/query_all with a layout constant or through the
 * db_* helpers. describe flattens a whole Memory into one pipe-separated line, so each case is a
 * single string comparison.
 */
#include "store/memory_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/query.hpp"
#include "store/records/chat_row_json.hpp"
#include "store/scheduled_task_store.hpp"
#include "store/session_store.hpp"
#include "store_test_support.hpp"
#include "util/json/record.hpp"

namespace vv::store {
namespace {

using testing::exec;
using testing::TempHome;

// Fixture that hands each test a freshly migrated connection through conn().
class MemoryStore : public testing::MigratedDb {};

// Renders an absent optional as "<absent>", so describe's output tells absence apart from an empty
// string.
std::string opt(const std::optional<std::string>& v) {
  return v.value_or("<absent>");
}
// Present times go through json_time_text, which normalises offset and fraction: the first case's
// ".5+00:00" prints as ".500Z".
std::string opt_time(const std::optional<UtcTime>& v) {
  return v ? json_time_text(*v) : "<absent>";
}

// The field order here differs from kMemoryLayout's column order. The cases select id, content,
// category, confidence, source_session_id, owner_id, scope_type, scope_id, project_scope_id,
// created_at, updated_at, kind, evidence_session_id, evidence_tool_use_id, last_seen_at. No
// selected column feeds memory_type, and it shows "personal" in every case.
std::string describe(const Memory& m) {
  return fmt::format(
      "{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", m.id, m.content, m.category, m.confidence,
      opt(m.source_session_id), m.memory_type, m.owner_id, m.scope_type, m.scope_id,
      opt(m.project_scope_id), m.kind, opt(m.evidence_session_id), opt(m.evidence_tool_use_id),
      opt_time(m.last_seen_at), json_time_text(m.created_at), json_time_text(m.updated_at));
}

// Each case selects literals in layout column order. The first eleven columns are needed: the
// eleven-column case reads, the ten-column case fails at index 10. Missing, null or wrong-typed
// optional columns take defaults: the assistant owner, scope_type "private", scope_id equal to the
// owner, and kind "fact". A created_at that cannot be parsed falls back to the current time. A bad
// content or confidence fails the whole read; when the column is an unaliased literal, the error's
// name is the literal text.
TEST_F(MemoryStore, MemoryRowsFillTheirDefaults) {
  struct Case {
    std::string name;
    std::string select;
    std::string want;  // "<now>" stands for a time read as now
  } cases[] = {
      {"full row",
       "'m1','c','pref',0.9,'s1','z1','project','p1','ps','2026-01-01T00:00:00Z',"
       "'2026-01-02T00:00:00Z','lesson','es','tu','2026-01-03T00:00:00.5+00:00'",
       "m1|c|pref|0.9|s1|personal|z1|project|p1|ps|lesson|es|tu|2026-01-03T00:00:00.500Z|"
       "2026-01-01T00:00:00Z|2026-01-02T00:00:00Z"},
      {"nulls take defaults",
       "'m2','c','general',1,NULL,NULL,NULL,NULL,NULL,'2026-01-01T00:00:00Z',"
       "'2026-01-01T00:00:00Z',NULL,NULL,NULL,NULL",
       "m2|c|general|1|<absent>|personal|ondrelle|private|ondrelle|<absent>|fact|<absent>|"
       "<absent>|<absent>|2026-01-01T00:00:00Z|2026-01-01T00:00:00Z"},
      {"wrong types fall back",
       "'m3','c','g',0.5,NULL,7,X'00',3.5,4,'2026-01-01T00:00:00Z','2026-01-01T00:00:00Z',5,6,"
       "X'01','yesterday'",
       "m3|c|g|0.5|<absent>|personal|ondrelle|private|ondrelle|<absent>|fact|<absent>|<absent>|"
       "<absent>|2026-01-01T00:00:00Z|2026-01-01T00:00:00Z"},
      {"eleven columns",
       "'m4','c','g',0.5,'s','o','private','o',NULL,'2026-01-01T00:00:00Z','2026-01-01T00:00:00Z'",
       "m4|c|g|0.5|s|personal|o|private|o|<absent>|fact|<absent>|<absent>|<absent>|"
       "2026-01-01T00:00:00Z|2026-01-01T00:00:00Z"},
      {"created_at without zone",
       "'m5','c','g',0.5,NULL,'o','private','o',NULL,'2026-01-01 00:00:00','2026-01-01T00:00:00Z'",
       "m5|c|g|0.5|<absent>|personal|o|private|o|<absent>|fact|<absent>|<absent>|<absent>|<now>|"
       "2026-01-01T00:00:00Z"},
      {"confidence as text", "'m6','c','g','high',NULL,'o','private','o',NULL,'x','y'",
       "error: Invalid column type Text at index: 3, name: 'high'"},
      {"content missing", "'m7',NULL,'g',0.5",
       "error: Invalid column type Null at index: 1, name: NULL"},
      {"ten columns", "'m8','c','g',0.5,NULL,'o','private','o',NULL,'2026-01-01T00:00:00Z'",
       "error: Invalid column index: 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the query, so any created_at at or after this instant is treated as the now
    // fallback.
    UtcTime before = utc_now();
    auto r = query_one(conn(), "SELECT " + c.select, {}, kMemoryLayout);
    std::string got;
    // A layout failure makes the result an error, and its text is compared with the "error: ..."
    // cases.
    if (!r) {
      got = "error: " + r.error().text();
    } else {
      // query_one yields an optional row; a literal SELECT always produces one, so absence here
      // would be a failure.
      ASSERT_TRUE(*r);
      Memory m = **r;
      got = describe(m);
      // find hits the created_at field because no field before it holds the current time; only
      // that occurrence is replaced with "<now>".
      if (m.created_at >= before)
        got.replace(got.find(json_time_text(m.created_at)), json_time_text(m.created_at).size(),
                    "<now>");
    }
    EXPECT_EQ(got, c.want);
  }
}

// The order the expected ids show: a sighting time (last_seen_at, or updated_at when there is
// none), then updated_at, then confidence, all descending. updated-today has no sighting, and its
// updated_at is later than seen-yesterday's sighting, so it comes first. The three tie-* rows
// share a sighting; tie-newer wins on updated_at, and tie-high beats tie-low on confidence.
TEST_F(MemoryStore, OwnerListOrdersBySightingThenUpdateThenConfidence) {
  exec(
      conn(),
      "INSERT INTO memories (id, content, category, confidence, created_at, updated_at, owner_id, "
      "last_seen_at, memory_type) VALUES "
      "('seen-yesterday','a','g',0.9,'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00',"
      "'ondrelle','2026-01-09T00:00:00+00:00','shared'),"
      "('updated-today','b','g',0.1,'2026-01-01T00:00:00+00:00','2026-01-10T00:00:00+00:00',"
      "'ondrelle',NULL,'personal'),"
      "('tie-low','c','g',0.2,'2026-01-01T00:00:00+00:00','2026-01-05T00:00:00+00:00','ondrelle',"
      "'2026-01-08T00:00:00+00:00','personal'),"
      "('tie-high','d','g',0.8,'2026-01-01T00:00:00+00:00','2026-01-05T00:00:00+00:00','ondrelle',"
      "'2026-01-08T00:00:00+00:00','personal'),"
      "('tie-newer','e','g',0.1,'2026-01-01T00:00:00+00:00','2026-01-06T00:00:00+00:00','ondrelle',"
      "'2026-01-08T00:00:00+00:00','personal'),"
      "('zir','f','g',1,'2026-01-01T00:00:00+00:00','2026-01-20T00:00:00+00:00','z1',NULL,'"
      "personal');");
  // Only rows whose owner_id equals kAssistantOwnerId come back, so the z1 row is left out.
  auto list = db_list_memories_by_owner(conn(), kAssistantOwnerId);
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> ids;
  for (const auto& m : *list) {
    ids.push_back(m.id);
    // seen-yesterday stores 'shared' yet reads as "personal", so this listing does not take
    // memory_type from the row.
    EXPECT_EQ(m.memory_type, "personal");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"updated-today", "seen-yesterday", "tie-newer",
                                           "tie-high", "tie-low"}));
  auto zir = db_list_memories_by_owner(conn(), "z1");
  ASSERT_TRUE(zir);
  ASSERT_EQ(zir->size(), 1u);
  EXPECT_EQ(zir->front().confidence, 1.0);
  // An owner with no rows yields an empty list rather than an error.
  EXPECT_TRUE(db_list_memories_by_owner(conn(), "nobody")->empty());

  // A text confidence fails the whole listing instead of skipping the row. The error names the
  // real column, unlike the literal-expression names in the table above.
  exec(conn(), "UPDATE memories SET confidence = 'high' WHERE id = 'tie-low'");
  auto broken = db_list_memories_by_owner(conn(), kAssistantOwnerId);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "Invalid column type Text at index: 3, name: confidence");
}

TEST_F(MemoryStore, SkillRowsRevisionsAndUsage) {
  // Clearing the skills table removes the migration's seeded skills, so only k1 and k2 remain. All
  // inserts are positional.
  exec(
      conn(),
      "DELETE FROM skills;"
      "INSERT INTO skills VALUES ('k1','写作','d',2,'✍','{\"a\":1}'),('k2','b','d',0,'','{}');"
      "INSERT INTO skill_revisions VALUES ('r1','k1',NULL,'agent','fix typo',NULL,'h2',"
      "'2026-01-01T00:00:00+00:00'),('r2','k1','s1','user',NULL,'h2','h3','not a time');"
      "INSERT INTO skill_usage VALUES ('k1',3,5,1,'2026-01-01T00:00:00+00:00','garbage','active',7,"
      "NULL),('k2',9,5,0,NULL,NULL,'archived',0,'agent');");
  // 'b' sorts before k1's non-ASCII name in byte order, so k2 comes first.
  auto skills = query_all(
      conn(), "SELECT id, name, description, enabled, icon, config FROM skills ORDER BY name", {},
      kSkillLayout);
  ASSERT_TRUE(skills) << skills.error().text();
  ASSERT_EQ(skills->size(), 2u);
  EXPECT_EQ((*skills)[0].id, "k2");
  // enabled 0 reads false and 2 reads true: any nonzero integer counts as enabled.
  EXPECT_FALSE((*skills)[0].enabled);
  EXPECT_TRUE((*skills)[1].enabled);
  EXPECT_EQ((*skills)[1].config, R"({"a":1})");
  // A NULL enabled is rejected rather than defaulted, so the column is required.
  auto null_enabled = query_all(conn(),
                                "SELECT 'k' AS id, 'n' AS name, 'd' AS description, NULL AS "
                                "enabled, '' AS icon, '{}' AS config",
                                {}, kSkillLayout);
  ASSERT_FALSE(null_enabled);
  EXPECT_EQ(null_enabled.error().text(), "Invalid column type Null at index: 3, name: enabled");

  // Lower bound for r2's unparsable created_at, which falls back to the current time.
  UtcTime before = utc_now();
  // Binds ?1 and ?2 from the list in order. rowid DESC puts r2, inserted last, first.
  auto revisions =
      query_all(conn(),
                "SELECT id, skill_id, session_id, origin, diff_summary, content_before_hash, "
                "content_after_hash, created_at FROM skill_revisions WHERE skill_id = ?1 "
                "ORDER BY rowid DESC LIMIT ?2",
                {"k1", int64_t{10}}, kSkillRevisionLayout);
  ASSERT_TRUE(revisions) << revisions.error().text();
  ASSERT_EQ(revisions->size(), 2u);
  EXPECT_EQ((*revisions)[0].session_id, "s1");
  // r2's NULL diff_summary reads as absent.
  EXPECT_FALSE((*revisions)[0].diff_summary);
  EXPECT_GE((*revisions)[0].created_at, before);
  EXPECT_FALSE((*revisions)[1].session_id);
  EXPECT_EQ((*revisions)[1].content_after_hash, "h2");
  // The stored +00:00 offset prints as "Z".
  EXPECT_EQ(json_time_text((*revisions)[1].created_at), "2026-01-01T00:00:00Z");

  // Both rows share use_count 5, so view_count decides: 9 beats 3 and k2 comes first.
  auto usage = query_all(conn(),
                         "SELECT skill_id, view_count, use_count, patch_count, last_used_at, "
                         "last_patched_at, state, pinned, created_by FROM skill_usage "
                         "ORDER BY use_count DESC, view_count DESC",
                         {}, kSkillUsageLayout);
  ASSERT_TRUE(usage) << usage.error().text();
  ASSERT_EQ(usage->size(), 2u);
  const SkillUsage& k2 = (*usage)[0];
  const SkillUsage& k1 = (*usage)[1];
  EXPECT_EQ(k2.skill_id, "k2");
  EXPECT_EQ(k2.created_by, "agent");
  EXPECT_EQ(k1.view_count, 3);
  EXPECT_EQ(k1.patch_count, 1);
  // pinned 7 reads true, the same nonzero rule as enabled.
  EXPECT_TRUE(k1.pinned);
  EXPECT_EQ(opt_time(k1.last_used_at), "2026-01-01T00:00:00Z");
  // The text 'garbage' in last_patched_at reads as absent instead of failing the row; a NULL
  // created_by does the same.
  EXPECT_FALSE(k1.last_patched_at);
  EXPECT_FALSE(k1.created_by);
}

TEST_F(MemoryStore, ScheduledTasksById) {
  exec(conn(),
       "INSERT INTO scheduled_tasks (id, name, description, cron_expression, task_prompt, status, "
       "run_count, last_run_at, next_run_at, created_at) VALUES "
       "('t1','日报',NULL,'0 9 * * *','写日报','active',0,NULL,NULL,'2026-01-01T09:00:00+08:00'),"
       "('t2','n','d','* * * * *','p','paused',4,'not a time','2026-02-01T00:00:00.25+00:00',"
       "'2026-01-01T00:00:00+00:00');");
  auto t1 = db_get_scheduled_task(conn(), "t1");
  ASSERT_TRUE(t1) << t1.error().text();
  ASSERT_TRUE(*t1);
  // Columns the insert left out (notify_targets_json, last_run_status) serialise as null. The
  // +08:00 created_at comes out converted to UTC, eight hours earlier, with a "Z" suffix.
  EXPECT_EQ(
      vv::json::to_text(**t1),
      R"({"id":"t1","name":"日报","description":null,"cron_expression":"0 9 * * *","task_prompt":"写日报",)"
      R"("notify_targets_json":null,"status":"active","last_run_status":null,"run_count":0,)"
      R"("last_run_at":null,"next_run_at":null,"created_at":"2026-01-01T01:00:00Z"})");

  // Writes only last_run_status; the checks below show the other columns unchanged.
  ASSERT_TRUE(db_set_scheduled_task_last_run_status(conn(), "t2", "failed"));
  // An unknown id still reports success; the update simply touches no row.
  ASSERT_TRUE(db_set_scheduled_task_last_run_status(conn(), "nobody", "success"));
  auto t2 = db_get_scheduled_task(conn(), "t2");
  ASSERT_TRUE(t2 && *t2);
  EXPECT_EQ((*t2)->last_run_status, "failed");
  // 'not a time' in last_run_at reads as absent.
  EXPECT_FALSE((*t2)->last_run_at);
  // The ".25" fraction prints with three digits as ".250Z".
  EXPECT_EQ(opt_time((*t2)->next_run_at), "2026-02-01T00:00:00.250Z");
  EXPECT_EQ((*t2)->run_count, 4);
  EXPECT_EQ((*t2)->description, "d");

  // A missing id yields success with an empty optional, not an error.
  auto missing = db_get_scheduled_task(conn(), "nobody");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // run_count is required. A text value fails the lookup, reported at index 8 of the layout.
  exec(conn(), "UPDATE scheduled_tasks SET run_count = 'x' WHERE id = 't2'");
  EXPECT_EQ(db_get_scheduled_task(conn(), "t2").error().text(),
            "Invalid column type Text at index: 8, name: run_count");
  // Same layout with a NULL run_count, to show null is rejected as well as text.
  auto null_count = query_one(conn(),
                              "SELECT id, name, description, cron_expression, task_prompt, "
                              "notify_targets_json, status, last_run_status, NULL AS run_count, "
                              "last_run_at, next_run_at, created_at FROM scheduled_tasks",
                              {}, kScheduledTaskLayout);
  ASSERT_FALSE(null_count);
  EXPECT_EQ(null_count.error().text(), "Invalid column type Null at index: 8, name: run_count");
}

TEST_F(MemoryStore, ImBindingsByKey) {
  // Creates session s1 first, so the bindings' session_id names an existing session.
  ASSERT_TRUE(db_ensure_session(conn(), "s1", "t", "chat"));
  exec(conn(),
       "INSERT INTO im_session_bindings VALUES ('wecom:c1','wecom','c1','s1','u1',NULL,0,NULL,'u1',"
       "NULL,'2026-01-01T00:00:00+00:00','2026-01-02T00:00:00+00:00','2026-01-03T00:00:00+00:00'),"
       "('wecom:g1','wecom','g1','s1','u2','小李',5,'群','g1','{\"mode\":\"queue\"}',"
       "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00');");
  auto c1 = db_get_im_session_binding(conn(), "wecom:c1");
  ASSERT_TRUE(c1) << c1.error().text();
  ASSERT_TRUE(*c1);
  // is_group 0 reads false and 5 reads true; the NULL peer_name reads as absent.
  EXPECT_FALSE((*c1)->is_group);
  EXPECT_FALSE((*c1)->peer_name);
  EXPECT_EQ((*c1)->latest_reply_target, "u1");
  EXPECT_EQ(json_time_text((*c1)->last_inbound_at), "2026-01-03T00:00:00Z");
  auto g1 = db_get_im_session_binding(conn(), "wecom:g1");
  ASSERT_TRUE(g1 && *g1);
  EXPECT_TRUE((*g1)->is_group);
  EXPECT_EQ((*g1)->group_name, "群");
  EXPECT_EQ((*g1)->routing_state_json, R"({"mode":"queue"})");
  // An unknown binding key yields success with an empty optional.
  auto none = db_get_im_session_binding(conn(), "wecom:nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vv::store
