// The session activity log through the dispatcher, on a real main database file.
#include "chat/activity_log.hpp"

#include "chat/chat_fixture.hpp"

namespace vv::chat::testing {
namespace {

using nlohmann::json;

// The helpers build rows with raw SQL, so ids and titles are spliced into the statement text as
// given.
class ActivityLog : public ChatTest {
 protected:
  // updated_at has a fractional second of .25, which the command writes back padded to three
  // digits as .250.
  void add_session(const std::string& id, const std::string& source, const std::string& title) {
    exec(
        "INSERT INTO sessions (id, title, status, source, created_at, updated_at, "
        "message_count) VALUES ('" +
        id + "', '" + title + "', 'idle', '" + source +
        "', '2026-01-01T00:00:00+00:00', '2026-01-02T03:04:05.25+00:00', 0)");
  }
  // One audit line of a session at second `s` of the day.
  void audit(const std::string& session, int s) {
    // The id is the session plus the second, and the second is zero-padded: s = 5 gives id "hb-5"
    // for session hb and time 2026-01-01T00:00:05+00:00.
    exec("INSERT INTO audit_log VALUES ('" + session + "-" + std::to_string(s) + "', '" + session +
         "', '2026-01-01T00:00:" + (s < 10 ? "0" : "") + std::to_string(s) +
         "+00:00', 'shell', 'run', NULL, NULL, 0)");
  }
  // Returns the session ids in the order the command lists its entries.
  std::vector<std::string> listed(json args = json::object()) {
    std::vector<std::string> ids;
    for (const auto& e : ok("get_session_activity_log", std::move(args))) {
      ids.push_back(e["session_id"]);
    }
    return ids;
  }
};

TEST_F(ActivityLog, SessionLimitIsKeptWithinOneAndAHundred) {
  // Inserts 120 audit lines for sessions s001 to s120; i = 75 gives minute 75 / 60 = 1 and second
  // 75 % 60 = 15, so later sessions have later times.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
      "INSERT INTO audit_log SELECT 'a' || i, printf('s%03d', i), "
      "printf('2026-01-01T00:%02d:%02d+00:00', i / 60, i % 60), 't', 'x', NULL, NULL, 0 FROM n");
  // An absent or null limit gives 30; zero and negatives clamp up to 1, and 500 clamps down to
  // 100.
  const std::pair<json, size_t> cases[] = {
      {json::object(), 30},         {{{"limitSessions", nullptr}}, 30}, {{{"limitSessions", 0}}, 1},
      {{{"limitSessions", -4}}, 1}, {{{"limitSessions", 500}}, 100},    {{{"limitSessions", 7}}, 7},
  };
  for (const auto& [args, count] : cases) EXPECT_EQ(listed(args).size(), count) << args.dump();
  // Sessions are listed newest first, so s120, with the latest time, leads.
  EXPECT_EQ(listed({{"limitSessions", 2}}), (std::vector<std::string>{"s120", "s119"}));
}

TEST_F(ActivityLog, InternalSessionsAreLeftOut) {
  const std::string consolidation = "[定时] Memory Consolidation";
  add_session("hb", "heartbeat_pool", "x");
  add_session("cons", "scheduled_task", consolidation);
  add_session("other-task", "scheduled_task", "[定时] Daily");
  add_session("chat-named", "chat", consolidation);
  add_session("Heartbeat-case", "Heartbeat", "x");
  audit("tormalind_heartbeat_global", 1);  // no session row
  audit("hb", 2);
  audit("cons", 3);
  audit("other-task", 4);
  audit("chat-named", 5);
  audit("Heartbeat-case", 6);
  // hb, cons and the row-less heartbeat id are left out; the same consolidation title under the
  // chat source, a source differing only in case, and a different scheduled title are all kept.
  EXPECT_EQ(listed(), (std::vector<std::string>{"Heartbeat-case", "chat-named", "other-task"}));
  audit("heartbeat", 9);
  // The limit counts the internal session too.
  EXPECT_EQ(listed({{"limitSessions", 1}}), std::vector<std::string>{});
}

TEST_F(ActivityLog, EntryCarriesTheFourListsInTheirOwnOrder) {
  add_session("s1", "chat", "  ");
  // Inserts 80 plan snapshots, p10 to p89, one per second, and 80 artifacts, f10 to f89, that all
  // share one timestamp.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 89) "
      "INSERT INTO plan_snapshots (id, session_id, label, items_json, created_at) "
      "SELECT 'p' || i, 's1', 'plan', '[{\"id\":1}]', '2026-01-01T00:00:' || i || '+00:00' "
      "FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 89) "
      "INSERT INTO session_artifacts (id, session_id, name, artifact_type, content_summary, "
      "created_at) SELECT 'f' || i, 's1', 'a' || i, 'file', '', '2026-01-01T00:00:00+00:00' "
      "FROM n;"
      "INSERT INTO skill_revisions (id, skill_id, session_id, origin, created_at) VALUES "
      "('r1','k','s1','agent','2026-01-01T00:00:01+00:00'),"
      "('r2','k','s1','agent','2026-01-01T00:00:02+00:00'),"
      "('r3','k','only-revisions','agent','2026-01-01T00:00:03+00:00');");
  audit("s1", 1);
  audit("s1", 2);
  auto log = ok("get_session_activity_log", json::object());
  // Only s1 is listed: the session that has revisions but no audit line does not appear.
  ASSERT_EQ(log.size(), 1u);
  const auto& e = log[0];
  // A title of only spaces falls back to the session id.
  EXPECT_EQ(e["session_title"], "s1");
  EXPECT_EQ(e["session_updated_at"], "2026-01-02T03:04:05.250+00:00");
  ASSERT_EQ(e["audits"].size(), 2u);
  // Audits are newest first, so the line at second 2 leads.
  EXPECT_EQ(e["audits"][0]["id"], "s1-2");
  ASSERT_EQ(e["plan_snapshots"].size(), 50u);
  // Snapshots are capped at 50 and run oldest first, from p10 to p59, with the +00:00 offset
  // written as Z.
  EXPECT_EQ(e["plan_snapshots"][0], json({{"id", "p10"},
                                          {"session_id", "s1"},
                                          {"label", "plan"},
                                          {"items_json", "[{\"id\":1}]"},
                                          {"created_at", "2026-01-01T00:00:10Z"}}));
  EXPECT_EQ(e["plan_snapshots"][49]["id"], "p59");
  ASSERT_EQ(e["artifacts"].size(), 50u);
  // Artifacts are also capped at 50; with equal timestamps they come out from f89 down to f40.
  EXPECT_EQ(e["artifacts"][0]["id"], "f89");
  EXPECT_EQ(e["artifacts"][49]["id"], "f40");
  ASSERT_EQ(e["skill_revisions"].size(), 2u);
  // Only s1's two revisions appear, newest first; r3 belongs to another session.
  EXPECT_EQ(e["skill_revisions"][0]["id"], "r2");
  // Key order of the entry as written.
  const std::string text = ok_text("get_session_activity_log", json::object());
  // rfind at position 0 checks that the raw text starts with this prefix, which fixes the key
  // order.
  EXPECT_EQ(text.rfind(R"([{"session_id":"s1","session_title":"s1","session_updated_at":)", 0), 0u)
      << text.substr(0, 120);
  EXPECT_LT(text.find("\"audits\""), text.find("\"plan_snapshots\""));
  EXPECT_LT(text.find("\"plan_snapshots\""), text.find("\"artifacts\""));
  EXPECT_LT(text.find("\"artifacts\""), text.find("\"skill_revisions\""));
}

TEST_F(ActivityLog, UnreadableListsReadAsEmptyAndEmptyEntriesAreDropped) {
  // No session row: the id stands in for the title; the unreadable audit line empties the
  // audits, and with nothing else the session is dropped.
  exec(
      "INSERT INTO audit_log VALUES ('bad', 'ghost', '2026-01-01T00:00:09+00:00', 't', 'x', "
      "NULL, NULL, 'yes')");
  add_session("kept", "chat", "Kept");
  exec(
      "INSERT INTO audit_log VALUES ('bad2', 'kept', '2026-01-01T00:00:08+00:00', 't', 'x', "
      "NULL, NULL, 'yes');"
      "INSERT INTO plan_snapshots (id, session_id, label, items_json, created_at) VALUES "
      "('p', 'kept', 'l', '[]', '2026-01-01T00:00:01+00:00');");
  // orphan has a readable audit line but no session row, so its id becomes the title and its
  // updated time is empty.
  audit("orphan", 5);
  auto log = ok("get_session_activity_log", json::object());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["session_id"], "kept");
  EXPECT_EQ(log[0]["session_title"], "Kept");
  // kept's only audit line is unreadable, so its audits read as empty, but its plan snapshot keeps
  // the entry.
  EXPECT_EQ(log[0]["audits"], json::array());
  EXPECT_EQ(log[0]["plan_snapshots"].size(), 1u);
  EXPECT_EQ(log[1]["session_id"], "orphan");
  EXPECT_EQ(log[1]["session_title"], "orphan");
  EXPECT_EQ(log[1]["session_updated_at"], "");
}

}  // namespace
}  // namespace vv::chat::testing
