// The audit log commands over audit rows in the migrated database file, as the MCP host
// writes them, called through the command rows.
#include "chat/audit_commands.hpp"

#include <gtest/gtest.h>

#include "chat/chat_fixture.hpp"

namespace vv::chat {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

// is_error and result are spliced in as raw SQL literals, so callers pass quoted text such as
// 'boom', or NULL.
class AuditCommandsTest : public testing::ChatTest {
 protected:
  void audit(const std::string& id, const std::string& session, const std::string& timestamp,
             const std::string& tool, const std::string& is_error = "0",
             const std::string& result = "NULL") {
    exec(
        "INSERT INTO audit_log (id, session_id, timestamp, tool_name, action, input_summary, "
        "result_summary, is_error) VALUES ('" +
        id + "', '" + session + "', '" + timestamp + "', '" + tool + "', 'call', 'in', " + result +
        ", " + is_error + ")");
  }
  Ids ids(const json& args) {
    Ids out;
    for (const auto& row : ok("get_audit_log", args)) out.push_back(row["id"]);
    return out;
  }
  void five_rows() {
    audit("a1", "s1", "2026-01-01T00:00:01+00:00", "toolA");
    audit("a2", "s1", "2026-01-01T00:00:02+00:00", "toolB", "1");
    audit("a3", "s2", "2026-01-01T00:00:03+00:00", "toolA", "2", "'boom'");
    // a4 has an empty session id, and its is_error of -1 and a3's of 2 are both nonzero.
    audit("a4", "", "2026-01-01T00:00:04+00:00", "toolA", "-1");
    // Not a time: listed with the time of reading, ordered by its text (after every digit).
    audit("a5", "s2", "garbage", "toolB");
  }
};

TEST_F(AuditCommandsTest, FiltersAndPagesNewestFirst) {
  five_rows();
  struct Case {
    json args;
    Ids expected;
  } cases[] = {
      {json::object(), {"a5", "a4", "a3", "a2", "a1"}},
      {{{"limit", -1}}, {"a5", "a4", "a3", "a2", "a1"}},
      {{{"limit", 0}}, {}},
      {{{"limit", 2}, {"offset", 1}}, {"a4", "a3"}},
      {{{"offset", 10}}, {}},
      {{{"offset", -5}}, {"a5", "a4", "a3", "a2", "a1"}},
      {{{"limit", nullptr}, {"offset", nullptr}}, {"a5", "a4", "a3", "a2", "a1"}},
      {{{"sessionId", "s1"}}, {"a2", "a1"}},
      {{{"sessionId", ""}}, {"a4"}},
      {{{"toolName", "toolA"}}, {"a4", "a3", "a1"}},
      {{{"sessionId", "s2"}, {"toolName", "toolA"}}, {"a3"}},
      {{{"sessionId", "s1"}, {"toolName", "toolA"}, {"limit", -1}}, {"a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(ids(c.args), c.expected);
  }
  // The exact text shows the +00:00 offset turned into Z, a NULL result written as null, and the
  // is_error integer written as a boolean.
  EXPECT_EQ(
      ok_text("get_audit_log", {{"sessionId", "s1"}}),
      R"([{"id":"a2","session_id":"s1","timestamp":"2026-01-01T00:00:02Z","tool_name":"toolB",)"
      R"("action":"call","input_summary":"in","result_summary":null,"is_error":true},)"
      R"({"id":"a1","session_id":"s1","timestamp":"2026-01-01T00:00:01Z","tool_name":"toolA",)"
      R"("action":"call","input_summary":"in","result_summary":null,"is_error":false}])");
  auto all = ok("get_audit_log", json::object());
  // Any nonzero is_error reads as true.
  EXPECT_EQ(all[1]["is_error"], true);  // -1
  EXPECT_EQ(all[2]["is_error"], true);  // 2
  // The unparsable timestamp of a5 still comes out as a string.
  EXPECT_TRUE(all[0]["timestamp"].is_string());
}

TEST_F(AuditCommandsTest, AMinusOneLimitListsEveryRowWhereTheDefaultStopsAtFifty) {
  for (int i = 0; i < 60; ++i) {
    char ts[40];
    // The zero-padded minute makes text order match time order, so r59 is newest.
    std::snprintf(ts, sizeof ts, "2026-02-01T00:%02d:00+00:00", i);
    audit("r" + std::to_string(i), "s", ts, "t");
  }
  auto every = ids({{"limit", -1}});
  ASSERT_EQ(every.size(), 60u);
  EXPECT_EQ(every.front(), "r59");
  EXPECT_EQ(every.back(), "r0");
  auto page = ids(json::object());
  ASSERT_EQ(page.size(), 50u);
  // The default page of 50 runs newest first from r59 down to r10.
  EXPECT_EQ(page.back(), "r10");
}

TEST_F(AuditCommandsTest, BadArgumentsAndUnreadableRowsFail) {
  // A fraction, a numeric string, and 2^63, which does not fit in a signed 64-bit integer, are all
  // rejected for both arguments.
  for (const json& bad : {json(1.5), json("3"), json(9223372036854775808u)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(err("get_audit_log", {{"limit", bad}}).rfind("invalid args `limit`", 0), 0u);
    EXPECT_EQ(err("get_audit_log", {{"offset", bad}}).rfind("invalid args `offset`", 0), 0u);
  }
  // The largest signed 64-bit limit is accepted; no rows exist yet, so the list is empty.
  EXPECT_EQ(ids({{"limit", 9223372036854775807}}), Ids{});
  // An is_error of 'yes' cannot be read, and then the whole listing fails instead of skipping the
  // row.
  audit("x1", "s", "2026-01-01T00:00:00+00:00", "t", "'yes'");
  EXPECT_FALSE(err("get_audit_log", json::object()).empty());
}

TEST_F(AuditCommandsTest, ClearDeletesAllRowsOrOneSessionsRows) {
  // Clearing an empty table still succeeds and replies null.
  EXPECT_EQ(ok_text("clear_audit_log", json::object()), "null");
  five_rows();
  // An empty sessionId deletes only a4, whose session id is empty.
  EXPECT_EQ(ok_text("clear_audit_log", {{"sessionId", ""}}), "null");
  EXPECT_EQ(ids({{"limit", -1}}), (Ids{"a5", "a3", "a2", "a1"}));
  EXPECT_EQ(ok_text("clear_audit_log", {{"sessionId", "s1"}}), "null");
  EXPECT_EQ(ids({{"limit", -1}}), (Ids{"a5", "a3"}));
  // A null sessionId clears every row, as an absent one does.
  EXPECT_EQ(ok_text("clear_audit_log", {{"sessionId", nullptr}}), "null");
  EXPECT_EQ(ids({{"limit", -1}}), Ids{});
  // Counts the rows directly, without going through the command's own listing.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audit_log"), Ids{"0"});
}

}  // namespace
}  // namespace vv::chat
