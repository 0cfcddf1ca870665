// The shared audit read and the activity reads over the rows the MCP host writes, on a real
// main database file.
#include <gtest/gtest.h>

#include "store/audit_store.hpp"
#include "store_test_support.hpp"

namespace vv::store {
namespace {

using testing::exec;

// Each test starts from a migrated database holding four audit rows: a1 and a2 in session s1, a3
// in s2, and a4 with an empty session id and the unparsable timestamp "not a time". Their is_error
// values are 0, 2, -1 and 0.
class AuditQuery : public testing::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    exec(conn(),
         "INSERT INTO audit_log VALUES ('a1','s1','2026-01-01T00:00:01+00:00','shell','run',NULL,"
         "NULL,0);"
         "INSERT INTO audit_log VALUES ('a2','s1','2026-01-01T00:00:03+00:00','grep','find','x',"
         "'y',2);"
         "INSERT INTO audit_log VALUES ('a3','s2','2026-01-01T00:00:02+00:00','shell','run',NULL,"
         "NULL,-1);"
         "INSERT INTO audit_log VALUES ('a4','','not a time','shell','run',NULL,NULL,0);");
  }
  // Renders a query_audit_log result as space-separated ids, each followed by "!" when is_error is
  // set. A failed read becomes "error: " plus its text, so one string comparison covers both
  // outcomes.
  std::string ids(const std::optional<std::string>& session, const std::optional<std::string>& tool,
                  int64_t limit, int64_t offset) {
    auto r = query_audit_log(conn(), session, tool, limit, offset);
    if (!r) return "error: " + r.error().text();
    std::string out;
    for (const auto& e : *r) out += e.id + (e.is_error ? "!" : "") + " ";
    return out;
  }
};

// Rows come back in descending timestamp-text order (a4, a2, a3, a1), and both 2 and -1 read as
// errors. A limit of -1 with offset 1 skips a4 and returns all the rest, so a negative limit does
// not cap. Limit 2 with offset -5 returns the first two, as offset 0 would. An empty session
// string is an exact match that picks only a4, not "no filter".
TEST_F(AuditQuery, FiltersPagesAndOrdersByTimestampText) {
  struct Case {
    std::optional<std::string> session, tool;
    int64_t limit, offset;
    std::string expected;
  };
  const Case cases[] = {
      // "not a time" sorts above the digits as text and is still listed.
      {std::nullopt, std::nullopt, 50, 0, "a4 a2! a3! a1 "},
      {"s1", std::nullopt, 50, 0, "a2! a1 "},
      {std::nullopt, "shell", 50, 0, "a4 a3! a1 "},
      {"s1", "shell", 50, 0, "a1 "},
      {"", std::nullopt, 50, 0, "a4 "},
      {std::nullopt, std::nullopt, 0, 0, ""},
      {std::nullopt, std::nullopt, -1, 1, "a2! a3! a1 "},
      {std::nullopt, std::nullopt, 2, -5, "a4 a2! "},
      {std::nullopt, std::nullopt, 50, 9, ""},
      // Filter values are bound, never part of the statement.
      {"s1' OR '1'='1", std::nullopt, 50, 0, ""},
  };
  for (const auto& c : cases) {
    // The streamed session, tool and limit label whichever case fails.
    EXPECT_EQ(ids(c.session, c.tool, c.limit, c.offset), c.expected)
        << c.session.value_or("-") << " " << c.tool.value_or("-") << " " << c.limit;
  }
}

// A text 'yes' in is_error makes the s1 read fail as a whole instead of skipping that row. The s2
// read does not select the bad row, so it still succeeds.
TEST_F(AuditQuery, OneUnreadableRowFailsTheWholeRead) {
  exec(conn(),
       "INSERT INTO audit_log VALUES ('bad','s1','2026-01-01T00:00:00Z','x','y',NULL,"
       "NULL,'yes')");
  auto r = query_audit_log(conn(), std::string("s1"), std::nullopt, 50, 0);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text().empty());
  EXPECT_EQ(ids("s2", std::nullopt, 50, 0), "a3! ");
}

// The expected order follows the newest timestamp text per session: a4's "not a time", then s3's
// 00:05 plan snapshot, then s1 at 00:03 and s2 at 00:02. The limit of 2 caps the list.
TEST_F(AuditQuery, ActiveSessionsComeFromAuditSnapshotsAndArtifacts) {
  exec(conn(),
       "INSERT INTO sessions (id, status, created_at, updated_at, message_count) VALUES "
       "('s3','idle','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00',0);"
       "INSERT INTO plan_snapshots (id, session_id, label, items_json, created_at) VALUES "
       "('p1','s3','plan','[]','2026-01-01T00:00:05+00:00');"
       "INSERT INTO session_artifacts (id, session_id, name, artifact_type, content_summary, "
       "created_at) VALUES ('f1','s3','a.txt','file','','2026-01-01T00:00:00+00:00');"
       "INSERT INTO skill_revisions (id, skill_id, session_id, origin, created_at) VALUES "
       "('r1','k','s9','agent','2026-01-01T00:00:09+00:00');");
  auto picked = db_recent_activity_session_ids(conn(), 10);
  ASSERT_TRUE(picked) << picked.error().text();
  // Skill revisions alone make no session active.
  EXPECT_EQ(*picked, (std::vector<std::string>{"", "s3", "s1", "s2"}));
  auto two = db_recent_activity_session_ids(conn(), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

}  // namespace
}  // namespace vv::store
