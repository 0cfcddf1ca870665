// The consolidation snapshots over a fixture database (tests/data/scheduler), pinned as whole
// texts, and the text rules they share.
#include "scheduler/consolidation_snapshot.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "store/store_test_support.hpp"
#include "support/test_paths.hpp"

namespace vv::scheduler {
namespace {

// A fixed now makes the thirty-day window deterministic. It is dereferenced unchecked, so the
// parse must succeed.
const UtcTime kNow = *parse_rfc3339("2026-12-14T09:00:00Z");

// Reads the whole fixture file into one string. A file that cannot be opened yields an empty
// string, not an exception.
std::string fixture_sql() {
  std::ifstream in(vv::test_support::test_data_dir() + "/scheduler/snapshot_fixture.sql");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ConsolidationSnapshot : public store::testing::MigratedDb {
 protected:
  // The base SetUp migrates the schema first, because the fixture's statements need the tables to
  // exist.
  void SetUp() override {
    MigratedDb::SetUp();
    store::testing::exec(conn(), fixture_sql());
  }
};

TEST_F(ConsolidationSnapshot, TheFixtureGivesThePinnedText) {
  // The long summary appears here as 180 'a' followed by "...", but as 181 'a' with no ellipsis in
  // the session-focused text. This builder clips the summary at this length, while that one does
  // not.
  const std::string expected =
      "## Consolidation Snapshot\n"
      "### Recent Sessions\n"
      "- Pinned old [chat] msgs=0 status=idle summary=no rolling summary recent_user=\n"
      "- Trip plan [chat] msgs=4 status=running summary=Plan a trip to Kyoto "
      "recent_user=and flights please | book a hotel\n"
      "- Long summary [im] msgs=2 status=idle summary=" +
      std::string(180, 'a') +
      "... recent_user=\n"
      "- s_edge [chat] msgs=0 status=idle summary=no rolling summary recent_user=\n"
      "\n"
      "### Task Spine Snapshot\n"
      "- session:s_trip status=active goal=Go to Kyoto current_step=Booking flights pending=2 "
      "done=1\n"
      "- session:s_edge status=completed goal=Row goal current_step=Row summary pending=0 done=0\n"
      "\n"
      "### Recent Stored Memories\n"
      "- [preference] User prefers window seats\n"
      "- [general] Edge fact\n"
      "- [general] Linked twice\n";
  EXPECT_EQ(build_consolidation_snapshot(conn(), kNow), expected);
}

TEST_F(ConsolidationSnapshot, TheSessionFocusedTextsOfTheFixture) {
  struct Case {
    std::string session;
    std::string text;
  };
  // s_sched and s_old have no session the builder finds, yet s_old still lists a spine. Spines are
  // therefore matched by session id, independently of the session row.
  const std::vector<Case> cases = {
      {"s_trip",
       "## Session-focused Consolidation Snapshot\n"
       "### Target Session (s_trip)\n"
       "- Trip plan [chat] msgs=4 status=running summary=Plan a trip to Kyoto "
       "recent_user=and flights please | book a hotel\n"
       "\n"
       "### Related Task Spines\n"
       "- session:s_trip status=active goal=Go to Kyoto current_step=Booking flights pending=2 "
       "done=1\n"
       "- session:s_trip status=blocked goal=Blocked goal current_step= pending=0 done=0\n"
       "\n"
       "### Related Stored Memories\n"
       "- [preference/preference] User prefers window seats\n"
       "- [general/decision] Linked twice\n"},
      {"s_long",
       "## Session-focused Consolidation Snapshot\n"
       "### Target Session (s_long)\n"
       "- Long summary [im] msgs=2 status=idle summary=" +
           std::string(181, 'a') +
           " recent_user=\n"
           "\n"
           "### Related Task Spines\n"
           "\n"
           "\n"
           "### Related Stored Memories\n"
           "- No memories linked to this session\n"},
      {"s_sched",
       "## Session-focused Consolidation Snapshot\n"
       "### Target Session (s_sched)\n"
       "- session s_sched not found\n"
       "\n"
       "### Related Task Spines\n"
       "\n"
       "\n"
       "### Related Stored Memories\n"
       "- No memories linked to this session\n"},
      {"s_old",
       "## Session-focused Consolidation Snapshot\n"
       "### Target Session (s_old)\n"
       "- session s_old not found\n"
       "\n"
       "### Related Task Spines\n"
       "- session:s_old status=active goal=Other goal current_step= pending=0 done=0\n"
       "\n"
       "### Related Stored Memories\n"
       "- No memories linked to this session\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    EXPECT_EQ(build_session_snapshot(conn(), c.session, kNow), c.text);
  }
}

// The fallbacks shown here differ from the fixture case. With other rows present, s_long shows an
// empty spine section and "No memories linked to this session". With the tables emptied, it shows
// "No persisted task spines" and "No stored memories".
TEST_F(ConsolidationSnapshot, AnEmptyDatabaseGivesTheFixedLines) {
  store::testing::exec(conn(),
                       "DELETE FROM messages; DELETE FROM sessions; DELETE FROM task_states; "
                       "DELETE FROM memories;");
  EXPECT_EQ(build_consolidation_snapshot(conn(), kNow),
            "## Consolidation Snapshot\n### Recent Sessions\n- No recent sessions\n\n"
            "### Task Spine Snapshot\n- No recent task spines\n\n"
            "### Recent Stored Memories\n- No memories linked to recent sessions\n");
  EXPECT_EQ(build_session_snapshot(conn(), "x", kNow),
            "## Session-focused Consolidation Snapshot\n### Target Session (x)\n"
            "- session x not found\n\n### Related Task Spines\n- No persisted task spines\n\n"
            "### Related Stored Memories\n- No stored memories\n");
}

TEST(SnapshotRules, RecentMeansTheLastThirtyDaysAndNeverTheFuture) {
  struct Case {
    const char* at;
    bool recent;
  };
  // The window includes both now and the instant exactly thirty days earlier. One second or one
  // millisecond before that boundary is out, and so is one millisecond after now.
  const std::vector<Case> cases = {{"2026-12-14T09:00:00Z", true},
                                   {"2026-11-14T09:00:00Z", true},
                                   {"2026-11-14T08:59:59Z", false},
                                   {"2026-11-14T08:59:59.999Z", false},
                                   {"2026-12-14T09:00:00.001Z", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(within_thirty_days(*parse_rfc3339(c.at), kNow), c.recent);
  }
}

TEST(SnapshotRules, ClipCountsCharactersAndOneLineJoinsLines) {
  // clip counts characters, not bytes: "héllo" is 5 characters in 6 bytes and is kept whole. An
  // over-long text keeps its first n characters and gains "...".
  EXPECT_EQ(clip("héllo", 5), "héllo");
  EXPECT_EQ(clip("héllo!", 5), "héllo...");
  EXPECT_EQ(clip("会话会话会话", 2), "会话...");
  // Only "\n" becomes a space, so "\r\n" comes out as "\r ".
  EXPECT_EQ(one_line("a\nb\r\nc"), "a b\r c");
}

TEST(SnapshotRules, ASpineFillsItsGapsFromTheRow) {
  store::TaskState row;
  row.goal = "row goal";
  row.summary = "row summary";
  struct Case {
    std::string json;
    std::string goal;
    std::string step;
    std::size_t pending;
  };
  // A goal or step that is missing, blank or whitespace falls back to the row's goal or summary.
  // pending counts only when it is a JSON array. Malformed JSON falls back for every field.
  const std::vector<Case> cases = {
      {"{\"goal\":\"g\",\"current_step\":\"s\",\"pending\":[\"a\"]}", "g", "s", 1},
      {"{\"goal\":\"  \",\"current_step\":\"\"}", "row goal", "row summary", 0},
      {"{\"pending\":\"not a list\"}", "row goal", "row summary", 0},
      {"[1", "row goal", "row summary", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    row.state_json = c.json;
    const auto spine = task_spine_from_state(row);
    EXPECT_EQ(spine.goal, c.goal);
    EXPECT_EQ(spine.current_step, c.step);
    EXPECT_EQ(spine.pending.size(), c.pending);
  }
  // A whitespace-only row summary gives an empty step rather than the blank text itself.
  row.summary = " ";
  row.state_json = "{}";
  EXPECT_EQ(task_spine_from_state(row).current_step, "");
}

}  // namespace
}  // namespace vv::scheduler
