// The session commands through the dispatcher, on a real main database file.
#include "chat/session_commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <regex>

#include "chat/chat_fixture.hpp"
#include "mobile_bridge/device_identity.hpp"

namespace vv::chat::testing {
namespace {

using nlohmann::json;

// Command tests on a real main database. Sessions are inserted by hand with chosen times and
// columns, so that listing order, paging and deletion can be checked exactly.
class SessionCommands : public ChatTest {
 protected:
  // The device identity set by pair() is process-wide state. Clearing it here keeps one test's
  // pairing from changing what the next test lists.
  ~SessionCommands() override { mobile_bridge::set_device_identity(std::nullopt); }

  // Inserts a session with created_at equal to updated_at. extra_columns and extra_values must
  // each begin with ", " and match in count, e.g. ", pinned_at" with ",
  // '2026-02-01T00:00:00+00:00'". Ids and times are pasted into the SQL as quoted literals.
  void add_session(const std::string& id, const std::string& updated_at,
                   const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec(
        "INSERT INTO sessions (id, title, status, source, created_at, updated_at, "
        "message_count" +
        extra_columns + ") VALUES ('" + id + "', 't', 'idle', 'chat', '" + updated_at + "', '" +
        updated_at + "', 0" + extra_values + ")");
  }
  // Returns the listed ids in order. It also checks that "total" equals the number of sessions on
  // the page, so with limit 2 the total is 2, not the count of all sessions.
  std::vector<std::string> listed(json args = json::object()) {
    std::vector<std::string> ids;
    auto page = ok("list_sessions", std::move(args));
    for (const auto& s : page["sessions"]) ids.push_back(s["id"]);
    EXPECT_EQ(page["total"], ids.size());
    return ids;
  }
  // Pairs a device; once paired, phone sessions are listed and readable.
  void pair() { mobile_bridge::set_device_identity(mobile_bridge::DeviceIdentity{"d", "t"}); }
};

// The answer is matched as exact text, so the key order is fixed. A blank source of two spaces
// becomes "chat". Times are answered with Z but stored with +00:00.
TEST_F(SessionCommands, CreateAnswersTheRecordInKeyOrderAndStoresOffsetTimes) {
  auto text = ok_text("create_session", {{"title", "T"}, {"source", "  "}});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(R"re(\{"id":"([0-9a-f-]{36})","title":"T","status":"idle","source":"chat",)re"
                 R"re("created_at":"([^"]+)Z","updated_at":"([^"]+)Z","message_count":0,)re"
                 R"re("rolling_summary":"","rolling_summary_version":0,"total_input_tokens":0,)re"
                 R"re("total_output_tokens":0,"last_compacted_at":null\})re")))
      << text;
  // created_at and updated_at are the same instant on creation.
  EXPECT_EQ(m[2], m[3]);
  auto stored = rows(
      "SELECT title, source, status, created_at, updated_at, message_count, "
      "workspace_root FROM sessions WHERE id = '" +
      m[1].str() + "'");
  ASSERT_EQ(stored.size(), 1u);
  // The rows helper joins columns with | and shows NULL as <NULL>. A new session has no workspace.
  EXPECT_EQ(stored[0], "T|chat|idle|" + m[2].str() + "+00:00|" + m[2].str() + "+00:00|0|<NULL>");
}

// A missing or null title is stored as NULL, while an empty title stays empty. A source made only
// of white space, including the ideographic space U+3000, falls back to "chat". Any other title or
// source is stored untrimmed, e.g. " phone ".
TEST_F(SessionCommands, CreateChoosesSourceAndTitle) {
  struct Case {
    json args;
    std::string stored;  // title|source
  };
  const Case cases[] = {
      {json::object(), "<NULL>|chat"},
      {{{"title", nullptr}, {"source", nullptr}}, "<NULL>|chat"},
      {{{"title", ""}, {"source", "\t\u3000\n"}}, "|chat"},
      {{{"title", " x "}, {"source", " phone "}}, " x | phone "},
      {{{"source", "scheduled_task"}}, "<NULL>|scheduled_task"},
  };
  for (const auto& c : cases) {
    auto session = ok("create_session", c.args);
    EXPECT_EQ(rows("SELECT title, source FROM sessions WHERE id = '" +
                   session["id"].get<std::string>() + "'"),
              std::vector<std::string>{c.stored})
        << c.args.dump();
    // The answer echoes the given title, or null when none was given.
    EXPECT_EQ(session["title"], c.args.value("title", json()));
  }
}

// Pinned sessions come first, newest pin first: new-pinned (pinned 03-01) precedes old-pinned
// (02-01), though their updated_at is equal. The rest follow by updated_at, newest first. Archived
// and mobile_executor sessions are never listed.
TEST_F(SessionCommands, ListOrdersPinnedFirstAndHidesWhatIsNotShown) {
  add_session("old-pinned", "2026-01-01T00:00:00+00:00", ", pinned_at",
              ", '2026-02-01T00:00:00+00:00'");
  add_session("new-pinned", "2026-01-01T00:00:00+00:00", ", pinned_at",
              ", '2026-03-01T00:00:00+00:00'");
  add_session("newest", "2026-06-01T00:00:00+00:00");
  add_session("older", "2026-05-01T00:00:00+00:00");
  add_session("archived", "2026-07-01T00:00:00+00:00", ", archived_at",
              ", '2026-07-02T00:00:00+00:00'");
  add_session("executor", "2026-07-01T00:00:00+00:00");
  add_session("phone", "2026-04-01T00:00:00+00:00");
  exec(
      "UPDATE sessions SET source = 'mobile_executor' WHERE id = 'executor';"
      "UPDATE sessions SET source = 'mobile' WHERE id = 'phone'");

  EXPECT_EQ(listed(), (std::vector<std::string>{"new-pinned", "old-pinned", "newest", "older"}));
  // After pairing, the phone session appears. It is last because its updated_at of 04-01 is the
  // oldest of the unpinned ones.
  pair();
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"new-pinned", "old-pinned", "newest", "older", "phone"}));

  struct Page {
    json args;
    std::vector<std::string> ids;
  };
  // A limit of -1 means no limit: offset 3 skips the pins and "newest", leaving older and phone. A
  // limit of 0 or an offset past the end gives an empty page. Null for either key acts as if the
  // key were absent.
  const Page pages[] = {
      {{{"limit", 2}, {"offset", 1}}, {"old-pinned", "newest"}},
      {{{"offset", 50}}, {}},
      {{{"limit", 0}}, {}},
      {{{"limit", -1}, {"offset", 3}}, {"older", "phone"}},
      {{{"limit", nullptr}, {"offset", nullptr}},
       {"new-pinned", "old-pinned", "newest", "older", "phone"}},
  };
  for (const auto& p : pages) EXPECT_EQ(listed(p.args), p.ids) << p.args.dump();
}

// Renaming to an empty title stores it and moves updated_at, which the "|1" shows. Unknown ids are
// not errors: the writes answer null and the reads answer empty lists.
TEST_F(SessionCommands, RenameAndUnknownIds) {
  add_session("s", "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(ok_text("rename_session", {{"sessionId", "s"}, {"title", ""}}), "null");
  EXPECT_EQ(rows("SELECT title, updated_at != '2026-01-01T00:00:00+00:00' FROM sessions"),
            std::vector<std::string>{"|1"});
  EXPECT_EQ(ok_text("rename_session", {{"sessionId", "nobody"}, {"title", "x"}}), "null");
  EXPECT_EQ(ok_text("delete_session", {{"sessionId", "nobody"}}), "null");
  EXPECT_EQ(ok_text("get_messages", {{"sessionId", "nobody"}}), "[]");
  EXPECT_EQ(ok_text("get_turn_execution_history", {{"sessionId", "nobody"}}), "[]");
  EXPECT_EQ(ok_text("list_session_artifacts", {{"sessionId", "nobody"}}), "[]");
  EXPECT_EQ(err("rename_session", {{"sessionId", "s"}}),
            "invalid args `title` for command `rename_session`: command rename_session missing "
            "required key title");
}

// A path reached through a symlink and ".." is stored as its canonical real path. Every refused
// path leaves that stored value unchanged.
TEST_F(SessionCommands, WorkspaceMustBeAnAbsoluteExistingFolderAndIsStoredCanonical) {
  add_session("s", "2026-01-01T00:00:00+00:00");
  const fs::path real = profile_.root / "real-ws";
  fs::create_directories(real / "sub");
  fs::create_symlink(real, profile_.root / "link-ws");
  // A regular file, used to show that a path which is not a folder is refused.
  std::ofstream(profile_.root / "a-file") << "x";

  const std::string canonical = fs::canonical(real).string();
  EXPECT_EQ(
      ok_text("set_session_workspace",
              {{"sessionId", "s"}, {"workspaceRoot", (profile_.root / "link-ws/sub/..").string()}}),
      "null");
  EXPECT_EQ(rows("SELECT workspace_root FROM sessions"), std::vector<std::string>{canonical});

  struct Refused {
    std::string path;
    std::string text;
  };
  const std::string missing = (profile_.root / "missing").string();
  const std::string file = (profile_.root / "a-file").string();
  // This path starts with an absolute folder, yet the embedded NUL makes it refused as not
  // absolute, with the full text echoed.
  const std::string with_nul = real.string() + std::string(1, '\0') + "x";
  const Refused refused[] = {
      {"", "工作区路径必须是绝对路径："},
      {"relative/ws", "工作区路径必须是绝对路径：relative/ws"},
      {"../real-ws", "工作区路径必须是绝对路径：../real-ws"},
      {with_nul, "工作区路径必须是绝对路径：" + with_nul},
      {missing, "工作区文件夹不存在或无法访问：" + missing},
      {file, "工作区文件夹不存在或无法访问：" + file},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(err("set_session_workspace", {{"sessionId", "s"}, {"workspaceRoot", r.path}}),
              r.text);
    EXPECT_EQ(rows("SELECT workspace_root FROM sessions"), std::vector<std::string>{canonical});
  }
  // Null clears the workspace, which is stored as NULL.
  EXPECT_EQ(ok_text("set_session_workspace", {{"sessionId", "s"}, {"workspaceRoot", nullptr}}),
            "null");
  EXPECT_EQ(rows("SELECT workspace_root FROM sessions"), std::vector<std::string>{"<NULL>"});
}

TEST_F(SessionCommands, DeleteRemovesEveryLocalRowButSkillRevisions) {
  add_session("s", "2026-01-01T00:00:00+00:00");
  add_session("other", "2026-01-01T00:00:00+00:00");
  // One row per table for the session id that replaces each @, including skill_revisions, a table
  // the delete must leave alone.
  const char* kFill =
      "INSERT INTO messages (id, session_id, role, content, created_at) VALUES "
      "('m-@', '@', 'user', 'hi', 'x');"
      "INSERT INTO turn_execution_events (id, session_id, turn_id, sequence, event_type, "
      "payload_json, created_at) VALUES ('e-@', '@', 't-@', 1, 'done', '{}', 'x');"
      "INSERT INTO session_artifacts (id, session_id, name, artifact_type, content_summary, "
      "created_at) VALUES ('a-@', '@', 'n', 'file', '', 'x');"
      "INSERT INTO audit_log (id, session_id, timestamp, tool_name, action) VALUES "
      "('l-@', '@', 'x', 'shell', 'run');"
      "INSERT INTO agent_checkpoints (id, session_id, iteration, messages_json, created_at, "
      "updated_at) VALUES ('c-@', '@', 1, '[]', 'x', 'x');"
      "INSERT INTO plan_snapshots (id, session_id, created_at) VALUES ('p-@', '@', 'x');"
      "INSERT INTO im_session_bindings (binding_key, channel, external_conversation_key, "
      "session_id, created_at, updated_at, last_inbound_at) VALUES ('b-@', 'wechat', 'k', '@', "
      "'x', 'x', 'x');"
      "INSERT INTO mobile_desktop_turns (turn_id, session_id, initiating_message_id, "
      "created_at) VALUES ('d-@', '@', 'm', 'x');"
      "INSERT INTO skill_revisions (id, skill_id, session_id, created_at) VALUES "
      "('r-@', 'sk', '@', 'x');";
  for (std::string id : {"s", "other"}) {
    exec(std::regex_replace(std::string(kFill), std::regex("@"), id));
  }
  // Concatenates ten counts for session 's' into one string, one digit per table in this order:
  // sessions, messages, events, artifacts, audit, checkpoints, plans, IM bindings, desktop turns,
  // skill revisions.
  const std::string kCount =
      "SELECT (SELECT COUNT(*) FROM sessions WHERE id = 's') || (SELECT COUNT(*) FROM messages "
      "WHERE session_id = 's') || (SELECT COUNT(*) FROM turn_execution_events WHERE session_id "
      "= 's') || (SELECT COUNT(*) FROM session_artifacts WHERE session_id = 's') || (SELECT "
      "COUNT(*) FROM audit_log WHERE session_id = 's') || (SELECT COUNT(*) FROM "
      "agent_checkpoints WHERE session_id = 's') || (SELECT COUNT(*) FROM plan_snapshots WHERE "
      "session_id = 's') || (SELECT COUNT(*) FROM im_session_bindings WHERE session_id = 's') "
      "|| (SELECT COUNT(*) FROM mobile_desktop_turns WHERE session_id = 's') || (SELECT "
      "COUNT(*) FROM skill_revisions WHERE session_id = 's')";
  ASSERT_EQ(rows(kCount), std::vector<std::string>{"1111111111"});

  // A failing step leaves every row in place, the checkpoints and audit lines included.
  exec("CREATE TRIGGER keep BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(err("delete_session", {{"sessionId", "s"}}), "kept");
  EXPECT_EQ(rows(kCount), std::vector<std::string>{"1111111111"});

  exec("DROP TRIGGER keep");
  EXPECT_EQ(ok_text("delete_session", {{"sessionId", "s"}}), "null");
  // Only the last digit, skill_revisions, stays at 1. The session "other" keeps all of its rows.
  EXPECT_EQ(rows(kCount), std::vector<std::string>{"0000000001"});
  EXPECT_EQ(rows(std::regex_replace(kCount, std::regex("'s'"), "'other'")),
            std::vector<std::string>{"1111111111"});
}

// Both sessions are phone sessions. Reading one needs pairing. Deleting one checks that the id is
// a UUID before the relay is needed, and neither failure removes a row.
TEST_F(SessionCommands, SharedPhoneSessionsNeedPairingAndARelayIdentifier) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  add_session("not-a-uuid", "2026-01-01T00:00:00+00:00");
  add_session(uuid, "2026-01-01T00:00:00+00:00");
  exec("UPDATE sessions SET source = 'mobile'");

  EXPECT_EQ(err("get_messages", {{"sessionId", uuid}}), "手机会话需要登录对应账户");
  pair();
  EXPECT_EQ(ok_text("get_messages", {{"sessionId", uuid}}), "[]");

  EXPECT_EQ(err("delete_session", {{"sessionId", "not-a-uuid"}}), "Invalid bridge identifier");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sessions"), std::vector<std::string>{"2"});
  // Without a relay to delete it from, a shared session stays.
  EXPECT_EQ(err("delete_session", {{"sessionId", uuid}}), "Mobile relay unavailable");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sessions"), std::vector<std::string>{"2"});
}

// All twenty messages share one created_at, so their order comes from insertion. Paging counts
// from the newest end: limit 10 with offset 5 skips m16 to m20 and gives m6 to m15, answered
// oldest first.
TEST_F(SessionCommands, MessagesPageFromTheNewestEndInMessageOrder) {
  add_session("s", "2026-01-01T00:00:00+00:00");
  for (int i = 1; i <= 20; ++i) {
    exec("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('m" +
         std::to_string(i) + "', 's', 'user', 'c', '2026-01-01T00:00:00+00:00')");
  }
  // A shared message sorts before every message without a relay sequence number.
  exec(
      "INSERT INTO messages (id, session_id, role, content, created_at, server_seq) VALUES "
      "('shared', 's', 'user', 'c', '2026-01-01T00:00:00+00:00', 7)");
  auto ids = [&](json args) {
    args["sessionId"] = "s";
    std::vector<std::string> out;
    for (const auto& m : ok("get_messages", args)) out.push_back(m["id"]);
    return out;
  };
  auto range = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(fmt::format("m{}", i));
    return out;
  };
  EXPECT_EQ(ids({{"limit", 3}}), range(18, 20));
  EXPECT_EQ(ids({{"limit", 3}, {"offset", 0}}), range(18, 20));
  EXPECT_EQ(ids({{"limit", 10}, {"offset", 5}}), range(6, 15));
  auto all = ids(json::object());
  ASSERT_EQ(all.size(), 21u);
  EXPECT_EQ(all.front(), "shared");
  // Offset 20 skips every unshared message, leaving only "shared", which sorts first.
  EXPECT_EQ(ids({{"limit", 2}, {"offset", 20}}), std::vector<std::string>{"shared"});

  // The message's keys come out in alphabetical order, created_at is rewritten with Z, and empty
  // columns appear as null.
  auto message = ok("get_messages", {{"sessionId", "s"}, {"limit", 1}})[0];
  EXPECT_EQ(message.dump(),
            R"({"content":"c","context_json":null,"created_at":"2026-01-01T00:00:00Z","id":"m20",)"
            R"("role":"user","session_id":"s","tool_calls_json":null,"tool_results_json":null,)"
            R"("turn_index":null})");
}

// History keeps the latest events in ascending order, at most 500 and at least 1. With the
// default, the first is e502 (1001 − 500 + 1). Artifacts run from the newest insertion down, 100
// by default, between 1 and 1000.
TEST_F(SessionCommands, HistoryAndArtifactLimitsAreKeptInRange) {
  add_session("s", "2026-01-01T00:00:00+00:00");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO turn_execution_events (id, session_id, turn_id, sequence, event_type, "
      "payload_json, created_at) SELECT 'e' || i, 's', 't', i, 'tool_end', "
      "CASE WHEN i = 1001 THEN 'not json' ELSE '{\"n\":' || i || '}' END, "
      "'2026-01-01T00:00:00.5+00:00' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO session_artifacts (id, session_id, name, artifact_type, content_summary, "
      "created_at) SELECT 'a' || i, 's', 'n', 'file', '', '2026-01-01T00:00:00+00:00' FROM n");
  struct Case {
    const char* command;
    json limit;
    size_t count;
    const char* first;
  };
  const Case cases[] = {
      {"get_turn_execution_history", nullptr, 500, "e502"},
      {"get_turn_execution_history", 0, 1, "e1001"},
      {"get_turn_execution_history", -3, 1, "e1001"},
      {"get_turn_execution_history", 10000, 500, "e502"},
      {"get_turn_execution_history", 2, 2, "e1000"},
      {"list_session_artifacts", nullptr, 100, "a1001"},
      {"list_session_artifacts", 0, 1, "a1001"},
      {"list_session_artifacts", 5000, 1000, "a1001"},
  };
  for (const auto& c : cases) {
    auto answer = ok(c.command, {{"sessionId", "s"}, {"limit", c.limit}});
    ASSERT_EQ(answer.size(), c.count) << c.command << " " << c.limit;
    EXPECT_EQ(answer[0]["id"], c.first) << c.command << " " << c.limit;
  }
  // Payload text that is not JSON is answered as null. A time of .5+00:00 is answered as .500Z.
  auto last = ok_text("get_turn_execution_history", {{"sessionId", "s"}, {"limit", 2}});
  EXPECT_EQ(
      last,
      R"([{"id":"e1000","session_id":"s","turn_id":"t","sequence":1000,)"
      R"("event_type":"tool_end","payload":{"n":1000},"created_at":"2026-01-01T00:00:00.500Z"},)"
      R"({"id":"e1001","session_id":"s","turn_id":"t","sequence":1001,)"
      R"("event_type":"tool_end","payload":null,"created_at":"2026-01-01T00:00:00.500Z"}])");
}

}  // namespace
}  // namespace vv::chat::testing
