/*
 * Exercises the session store's free functions against a migrated SQLite database from
 * testing::MigratedDb. Rows are often inserted with raw SQL so timestamps, sources and sequence
 * numbers can be set exactly, and the store functions then read them. The tests cover creation and
 * status updates, the ordered and filtered session page, the message append whose row and count
 * commit together, and recent-message order by shared sequence then insertion. Query plans are
 * checked to stay on their indexes, and the file also covers preview text, artifacts, running
 * checkpoints, shared-message import and the done event sent through an EventSink.
 */
#include "store/session_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <tuple>

#include "store_test_support.hpp"
#include "util/event_sink.hpp"

namespace vv::store {
namespace {

using testing::exec;
using testing::int_of;
using testing::rows_of;
using testing::TempHome;
using testing::text_of;

// Splices pinned_at and archived_at in as SQL literals, so callers pass "NULL" or a quoted time
// such as "'2001-01-02T00:00:00+00:00'"; nothing is escaped, so only test literals belong here.
class SessionStore : public testing::MigratedDb {
 protected:
  void add_session(std::string_view id, std::string_view source, std::string_view updated_at,
                   std::string_view pinned_at = "NULL", std::string_view archived_at = "NULL") {
    exec(conn(), fmt::format("INSERT INTO sessions (id, title, status, source, created_at, "
                             "updated_at, pinned_at, archived_at) VALUES ('{}', 'T', 'idle', '{}', "
                             "'2001-01-01T00:00:00+00:00', '{}', {}, {});",
                             id, source, updated_at, pinned_at, archived_at));
  }

  // A failed read is recorded and yields an empty list, so the caller's comparison fails instead
  // of dereferencing an error.
  std::vector<std::string> page_ids(int64_t limit, int64_t offset, bool include_mobile) {
    auto page = db_list_sessions_page(conn(), limit, offset, include_mobile);
    EXPECT_TRUE(page) << page.error().text();
    std::vector<std::string> ids;
    if (page)
      for (const auto& s : *page) ids.push_back(s.id);
    return ids;
  }
};

TEST_F(SessionStore, EnsureCreatesOnceAndLeavesAnExistingRowAlone) {
  auto created = db_ensure_session(conn(), "s1", "First", "chat");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->title, "First");
  EXPECT_EQ(created->status, "idle");
  EXPECT_EQ(created->source, "chat");
  EXPECT_EQ(created->message_count, 0);
  // A new row starts with created_at equal to updated_at, and the stored text uses a +00:00
  // offset, not Z.
  EXPECT_EQ(created->created_at, created->updated_at);
  EXPECT_EQ(created->rolling_summary, "");
  EXPECT_EQ(created->allow_outside_workspace, std::nullopt);
  auto stored = text_of(conn(), "SELECT updated_at FROM sessions WHERE id = 's1'");
  EXPECT_TRUE(stored->ends_with("+00:00")) << *stored;

  // A second ensure with another title and source returns the existing row as stored and does not
  // touch updated_at.
  auto again = db_ensure_session(conn(), "s1", "Other", "mobile");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->title, "First");
  EXPECT_EQ(again->source, "chat");
  EXPECT_EQ(again->updated_at, created->updated_at);
  EXPECT_EQ(text_of(conn(), "SELECT updated_at FROM sessions WHERE id = 's1'"), stored);
}

// The trigger deletes the row as soon as it is inserted, so the read-back that ensure does after
// inserting finds nothing and reports this exact error.
TEST_F(SessionStore, EnsureFailsWhenTheRowVanishes) {
  exec(conn(),
       "CREATE TRIGGER vanish AFTER INSERT ON sessions BEGIN DELETE FROM sessions WHERE id = "
       "new.id; END;");
  auto r = db_ensure_session(conn(), "gone", "T", "chat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Session 'gone' missing after ensure");
}

TEST_F(SessionStore, StatusChangesAndUnknownIdsAreNoError) {
  ASSERT_TRUE(db_ensure_session(conn(), "s1", "T", "chat"));
  ASSERT_TRUE(db_set_session_status(conn(), "s1", "running"));
  auto s = db_get_session(conn(), "s1");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->status, "running");
  // Updating an unknown id succeeds without inserting a row, and reading it gives a successful
  // empty result, not an error.
  EXPECT_TRUE(db_set_session_status(conn(), "nobody", "idle"));
  EXPECT_EQ(int_of(conn(), "SELECT COUNT(*) FROM sessions"), 1);
  auto none = db_get_session(conn(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The source alone reads as the whole row reads it; absent for no row.
TEST_F(SessionStore, SourceReadsAsTheWholeRowDoes) {
  add_session("m", "mobile", "2001-01-01T00:00:00+00:00");
  add_session("n", "chat", "2001-01-01T00:00:00+00:00");
  // "nobody" covers the no-row case, where both reads must be empty.
  for (const char* id : {"m", "n", "nobody"}) {
    auto whole = db_get_session(conn(), id);
    auto source = db_session_source(conn(), id);
    ASSERT_TRUE(whole && source) << id;
    EXPECT_EQ(*source, *whole ? std::optional((*whole)->source) : std::nullopt) << id;
  }
  EXPECT_EQ(db_session_source(conn(), "m").value(), "mobile");
}

TEST_F(SessionStore, ListPageOrdersPinnedFirstAndFiltersBySource) {
  add_session("old", "chat", "2001-01-01T00:00:00+00:00");
  add_session("new", "chat", "2001-01-03T00:00:00+00:00");
  // pin-old is updated after pin-new but pinned earlier, so the pin time decides its place among
  // pinned rows.
  add_session("pin-old", "chat", "2001-01-09T00:00:00+00:00", "'2001-01-02T00:00:00+00:00'");
  add_session("pin-new", "chat", "2001-01-01T00:00:00+00:00", "'2001-01-05T00:00:00+00:00'");
  add_session("pin-bad", "chat", "2001-01-01T00:00:00+00:00", "'not a time'");
  // Archived rows are left out of the page, however recent.
  add_session("archived", "chat", "2001-01-08T00:00:00+00:00", "NULL",
              "'2001-01-08T00:00:00+00:00'");
  // "mobile" rows appear only when include_mobile is true; "mobile_executor" rows never appear.
  add_session("phone", "mobile", "2001-01-02T00:00:00+00:00");
  add_session("runner", "mobile_executor", "2001-01-07T00:00:00+00:00");
  // A row with NULL source is treated as "chat", so it is listed in both pages.
  exec(conn(),
       "INSERT INTO sessions (id, status, created_at, updated_at) VALUES ('nosrc', 'idle', "
       "'2001-01-01T00:00:00+00:00', '2001-01-02T12:00:00+00:00');");

  // Pinned ones by pin time text ("not a time" sorts above digits), then by updated_at.
  EXPECT_EQ(page_ids(20, 0, false),
            (std::vector<std::string>{"pin-bad", "pin-new", "pin-old", "new", "nosrc", "old"}));
  EXPECT_EQ(page_ids(20, 0, true), (std::vector<std::string>{"pin-bad", "pin-new", "pin-old", "new",
                                                             "nosrc", "phone", "old"}));
  // Offset 3 skips the three pinned rows of the seven, and limit 2 keeps the next two.
  EXPECT_EQ(page_ids(2, 3, true), (std::vector<std::string>{"new", "nosrc"}));

  // Limit 1 returns pin-bad, the first row of the order.
  auto page = db_list_sessions_page(conn(), 1, 0, false);
  ASSERT_TRUE(page && page->size() == 1);
  EXPECT_EQ((*page)[0].pinned_at, std::nullopt);  // unparseable: absent, yet sorted as pinned
}

TEST_F(SessionStore, AppendStoresTheMessageAndTouchesTheSession) {
  ASSERT_TRUE(db_ensure_session(conn(), "s1", "T", "chat"));
  auto m = db_append_message(conn(), "s1", "user", "hello", std::nullopt, std::string("[]"),
                             std::string("{\"ctx\":1}"));
  ASSERT_TRUE(m) << m.error().text();
  // The id is 36 characters, generated by the store; turn_index is absent because none was passed.
  EXPECT_EQ(m->id.size(), 36u);
  EXPECT_EQ(m->turn_index, std::nullopt);
  // rows_of joins the columns with '|' and shows NULL as <NULL>; tool_calls_json was passed as
  // std::nullopt and is stored as NULL.
  EXPECT_EQ(rows_of(conn(),
                    "SELECT id, session_id, role, content, tool_calls_json, "
                    "tool_results_json, turn_index, context_json FROM messages"),
            std::vector<std::string>{m->id + "|s1|user|hello|<NULL>|[]|<NULL>|{\"ctx\":1}"});
  EXPECT_EQ(text_of(conn(), "SELECT created_at FROM messages"), db_time_text(m->created_at));
  // Appending sets the session's updated_at to the message's created_at, in the same stored text
  // form.
  EXPECT_EQ(text_of(conn(), "SELECT updated_at FROM sessions"), db_time_text(m->created_at));
  EXPECT_EQ(int_of(conn(), "SELECT message_count FROM sessions"), 1);

  // An unknown session is refused by the foreign key, and the message count stays at 1.
  auto orphan =
      db_append_message(conn(), "nobody", "user", "x", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(int_of(conn(), "SELECT COUNT(*) FROM messages"), 1);
}

// Counts commits on the connection while work runs. The hook returns 0, so each commit goes ahead;
// returning non-zero would turn it into a rollback. The hook points at a local and must be removed
// before returning.
int commits_during(Connection& conn, const std::function<void()>& work) {
  int commits = 0;
  sqlite3_commit_hook(
      conn.handle(),
      [](void* n) {
        ++*static_cast<int*>(n);
        return 0;
      },
      &commits);
  work();
  sqlite3_commit_hook(conn.handle(), nullptr, nullptr);
  return commits;
}

TEST_F(SessionStore, AppendCommitsTheRowAndTheCountTogether) {
  ASSERT_TRUE(db_ensure_session(conn(), "s1", "T", "chat"));
  // Exactly one commit means the message insert and the count update share one transaction.
  EXPECT_EQ(commits_during(conn(),
                           [&] {
                             ASSERT_TRUE(db_append_message(conn(), "s1", "user", "x", std::nullopt,
                                                           std::nullopt, std::nullopt));
                           }),
            1);
  // A failing count update takes the row back with it.
  exec(conn(),
       "CREATE TRIGGER refuse_count BEFORE UPDATE OF message_count ON sessions BEGIN "
       "SELECT RAISE(ABORT, 'count refused'); END;");
  // The trigger aborts the count update; both counts staying at 1 show the inserted message was
  // rolled back too.
  auto refused =
      db_append_message(conn(), "s1", "user", "y", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "count refused");
  EXPECT_EQ(int_of(conn(), "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(int_of(conn(), "SELECT message_count FROM sessions"), 1);
}

TEST_F(SessionStore, RecentMessagesAreReadThroughAnIndexInTheirOrder) {
  // A NULL server_seq is coalesced to the int64 maximum, so unsequenced rows sort as the newest.
  // The plan is taken for the text written here, so it speaks for the store's read only while that
  // read uses the same WHERE and ORDER BY.
  auto plan = rows_of(conn(),
                      "EXPLAIN QUERY PLAN SELECT id FROM messages WHERE session_id = 's1' ORDER BY "
                      "COALESCE(server_seq, 9223372036854775807) DESC, rowid DESC LIMIT 50");
  std::string all;
  for (const auto& row : plan) all += row + "\n";
  EXPECT_NE(all.find("idx_messages_recent"), std::string::npos) << all;
  // A TEMP B-TREE line would mean SQLite sorts the rows itself instead of reading them in index
  // order.
  EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << all;
}

// The session list's page walks its index and stops at the limit: no sort of every session,
// so a page costs the same with 10 sessions or 10,000.
TEST_F(SessionStore, TheSessionPageIsReadThroughAnIndexInItsOrder) {
  auto plan = rows_of(
      conn(),
      "EXPLAIN QUERY PLAN SELECT id FROM sessions WHERE archived_at IS NULL AND "
      "COALESCE(source, 'chat') != 'mobile_executor' AND (0 = 1 OR COALESCE(source, 'chat') != "
      "'mobile') ORDER BY CASE WHEN pinned_at IS NOT NULL THEN 0 ELSE 1 END, "
      "COALESCE(pinned_at, updated_at) DESC, updated_at DESC LIMIT 20 OFFSET 0");
  std::string all;
  for (const auto& row : plan) all += row + "\n";
  EXPECT_NE(all.find("idx_sessions_page"), std::string::npos) << all;
  EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << all;
}

TEST_F(SessionStore, RecentMessagesAreTheNewestOldestFirst) {
  ASSERT_TRUE(db_ensure_session(conn(), "s1", "T", "chat"));
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(db_append_message(conn(), "s1", "user", fmt::format("m{}", i), std::nullopt,
                                  std::nullopt, std::nullopt));
  }
  // Of 20 messages the newest 8 are returned, ordered oldest first, m13 to m20.
  auto recent = db_recent_messages(conn(), "s1", 8);
  ASSERT_TRUE(recent);
  std::vector<std::string> contents;
  for (const auto& m : *recent) contents.push_back(m.content);
  EXPECT_EQ(contents,
            (std::vector<std::string>{"m13", "m14", "m15", "m16", "m17", "m18", "m19", "m20"}));
}

// Key per row is (COALESCE(server_seq, max), rowid). Newest first that gives e (max, rowid 5), a
// (max, 1), d (7, 4), b (7, 2), c (3); reversed this is "cbdae". created_at plays no part.
TEST_F(SessionStore, RecentMessagesFollowSharedSequenceThenInsertion) {
  ASSERT_TRUE(db_ensure_session(conn(), "s1", "T", "chat"));
  exec(conn(), R"SQL(
    INSERT INTO messages (id, session_id, role, content, created_at, server_seq) VALUES
      ('a', 's1', 'user', 'a', '2001-01-01T00:00:09+00:00', NULL),
      ('b', 's1', 'user', 'b', '2001-01-01T00:00:01+00:00', 7),
      ('c', 's1', 'user', 'c', '2001-01-01T00:00:02+00:00', 3),
      ('d', 's1', 'user', 'd', '2001-01-01T00:00:03+00:00', 7),
      ('e', 's1', 'user', 'e', '2001-01-01T00:00:00+00:00', NULL);
  )SQL");
  auto recent = db_recent_messages(conn(), "s1", 10);
  ASSERT_TRUE(recent);
  std::string order;
  for (const auto& m : *recent) order += m.id;
  EXPECT_EQ(order, "cbdae");
  // Limit 2 keeps the two newest, e and a, returned oldest first as a, e.
  auto last_two = db_recent_messages(conn(), "s1", 2);
  ASSERT_TRUE(last_two && last_two->size() == 2);
  EXPECT_EQ((*last_two)[0].id, "a");
  EXPECT_EQ((*last_two)[1].id, "e");
}

// A run's history ends at its own message: those stored after it (queued to run later) are
// left out, in the same order as the recent messages; an unknown message leaves nothing out.
TEST_F(SessionStore, RecentMessagesThroughOneLeaveOutTheLaterOnes) {
  ASSERT_TRUE(db_ensure_session(conn(), "s1", "T", "chat"));
  exec(conn(), R"SQL(
    INSERT INTO messages (id, session_id, role, content, created_at, server_seq) VALUES
      ('a', 's1', 'user', 'a', '2001-01-01T00:00:09+00:00', NULL),
      ('b', 's1', 'user', 'b', '2001-01-01T00:00:01+00:00', 7),
      ('c', 's1', 'user', 'c', '2001-01-01T00:00:02+00:00', 3),
      ('d', 's1', 'user', 'd', '2001-01-01T00:00:03+00:00', 7),
      ('e', 's1', 'user', 'e', '2001-01-01T00:00:00+00:00', NULL);
  )SQL");
  // Through d keeps c, b, d; through a with limit 2 keeps the last two up to a, d and a; a missing
  // id gives the full list.
  for (auto [through, limit, want] :
       std::vector<std::tuple<std::string, int, std::string>>{{"c", 10, "c"},
                                                              {"d", 10, "cbd"},
                                                              {"a", 10, "cbda"},
                                                              {"a", 2, "da"},
                                                              {"e", 10, "cbdae"},
                                                              {"missing", 10, "cbdae"}}) {
    auto recent = db_recent_messages_through(conn(), "s1", through, limit);
    ASSERT_TRUE(recent) << through;
    std::string order;
    for (const auto& m : *recent) order += m.id;
    EXPECT_EQ(order, want) << through << " " << limit;
  }
}

ChatMessage message(std::string role, std::string content) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The cut counts Unicode scalars, not bytes: 181 three-byte characters become 180 plus "...", 180
// four-byte emoji stay whole, and exactly 180 gets no ellipsis. "\n" becomes a space while "\r" is
// kept.
TEST(LastUserMessagePreview, CutsAt180ScalarsAndJoinsLines) {
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {repeat("a", 180), repeat("a", 180)},
      {repeat("a", 181), repeat("a", 180) + "..."},
      {repeat("\u8BED", 181), repeat("\u8BED", 180) + "..."},  // 3 bytes each
      {repeat("\U0001F600", 180), repeat("\U0001F600", 180)},
      {"two\nlines", "two lines"},
      {"crlf\r\nkept", "crlf\r kept"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The second argument caps how many previews are returned.
    auto got = last_user_message_preview({message("user", c.content)}, 2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
  }
}

// Walks from the newest message back, taking only role "user" exactly ("User" is skipped), up to
// the cap; a cap of 0 or no messages gives an empty list.
TEST(LastUserMessagePreview, WalksFromTheNewestUserMessage) {
  std::vector<ChatMessage> messages = {message("user", "u1"), message("assistant", "a1"),
                                       message("user", "u2"), message("User", "not a user"),
                                       message("user", "u3"), message("assistant", "a2")};
  EXPECT_EQ(last_user_message_preview(messages, 2), (std::vector<std::string>{"u3", "u2"}));
  EXPECT_EQ(last_user_message_preview(messages, 5), (std::vector<std::string>{"u3", "u2", "u1"}));
  EXPECT_TRUE(last_user_message_preview(messages, 0).empty());
  EXPECT_TRUE(last_user_message_preview({}, 2).empty());
}

// Artifacts come newest inserted first, not by created_at: a1 has the latest time yet a3 and a2
// are returned for limit 2.
TEST_F(SessionStore, ArtifactsNewestInsertedFirst) {
  ASSERT_TRUE(db_ensure_session(conn(), "s1", "T", "chat"));
  exec(conn(), R"SQL(
    INSERT INTO session_artifacts (id, session_id, name, uri, created_at) VALUES
      ('a1', 's1', 'one', '/tmp/one', '2001-01-01T00:00:09+00:00'),
      ('a2', 's1', 'two', NULL, '2001-01-01T00:00:01+00:00'),
      ('a3', 's1', 'three', NULL, '2001-01-01T00:00:05+00:00');
  )SQL");
  auto list = db_list_session_artifacts(conn(), "s1", 2);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "a3");
  // a3 was inserted without an artifact_type and reads back as "file".
  EXPECT_EQ((*list)[0].artifact_type, "file");
  EXPECT_EQ((*list)[1].id, "a2");
  EXPECT_EQ((*list)[1].uri, std::nullopt);
}

// Only a checkpoint still "running" of that very session counts.
TEST_F(SessionStore, ARunningCheckpointIsOneOfThatSessionStillRunning) {
  // An error is recorded and counted as not running.
  const auto running = [&](std::string_view id) {
    auto answer = db_has_running_checkpoint(conn(), id);
    EXPECT_TRUE(answer) << answer.error().text();
    return answer && *answer;
  };
  exec(conn(),
       "INSERT INTO agent_checkpoints (id, session_id, iteration, messages_json, status, "
       "created_at, updated_at) VALUES ('c1', 'zir_a_p', 1, '[]', 'completed', 't', 't'), "
       "('c2', 'zir_b_p', 1, '[]', 'running', 't', 't');");
  EXPECT_FALSE(running("zir_a_p"));
  EXPECT_TRUE(running("zir_b_p"));
  // Session ids must match exactly: "zir_b" does not match the checkpoint of "zir_b_p".
  EXPECT_FALSE(running("zir_b"));
  // A second, running checkpoint beside a completed one is enough for the session to count as
  // running.
  exec(conn(),
       "INSERT INTO agent_checkpoints (id, session_id, iteration, messages_json, status, "
       "created_at, updated_at) VALUES ('c3', 'zir_a_p', 2, '[]', 'running', 't', 't');");
  EXPECT_TRUE(running("zir_a_p"));
}

TEST_F(SessionStore, MobileDesktopTurnsMapThreeTexts) {
  ASSERT_TRUE(db_ensure_session(conn(), "s1", "T", "chat"));
  // completed is not given, yet the row matches completed = 0 below, so the column's default is 0.
  exec(conn(),
       "INSERT INTO mobile_desktop_turns (turn_id, session_id, initiating_message_id, "
       "created_at) VALUES ('t1', 's1', 'm1', 'x');");
  // kMobileDesktopTurnLayout maps the three selected text columns, in this order, onto the
  // struct's fields.
  auto turns = query_all(conn(),
                         "SELECT session_id,turn_id,initiating_message_id FROM "
                         "mobile_desktop_turns WHERE completed = 0",
                         {}, kMobileDesktopTurnLayout);
  ASSERT_TRUE(turns && turns->size() == 1);
  EXPECT_EQ((*turns)[0].session_id, "s1");
  EXPECT_EQ((*turns)[0].turn_id, "t1");
  EXPECT_EQ((*turns)[0].initiating_message_id, "m1");
}

// The id m1 is checked across all sessions: the same session, role and content gives
// kAlreadyStored, and any difference in content, role or session gives kConflict.
TEST_F(SessionStore, ASharedMessageIsStoredAndCountedOnceAndAnotherWithItsIdIsRefused) {
  ASSERT_TRUE(db_ensure_session(conn(), "s1", "T", "mobile"));
  ASSERT_TRUE(db_ensure_session(conn(), "s2", "T", "mobile"));
  struct Case {
    std::string session, role, content;
    SharedMessageImport want;
  } cases[] = {
      {"s1", "user", "你好", SharedMessageImport::kStored},
      {"s1", "user", "你好", SharedMessageImport::kAlreadyStored},
      {"s1", "user", "你好!", SharedMessageImport::kConflict},
      {"s1", "assistant", "你好", SharedMessageImport::kConflict},
      {"s2", "user", "你好", SharedMessageImport::kConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session + "|" + c.role + "|" + c.content);
    auto r = db_import_shared_message(conn(), c.session, "m1", c.role, c.content, 7, "phone-1");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
  // Only the first import stores a row, carrying server_seq 7 and the origin device; only s1's
  // count goes up.
  EXPECT_EQ(rows_of(conn(),
                    "SELECT id || '|' || session_id || '|' || content || '|' || "
                    "server_seq || '|' || origin_device_id FROM messages"),
            std::vector<std::string>{"m1|s1|你好|7|phone-1"});
  EXPECT_EQ(rows_of(conn(), "SELECT id || '|' || message_count FROM sessions ORDER BY id"),
            (std::vector<std::string>{"s1|1", "s2|0"}));

  // The context goes only to the message of its own session.
  ASSERT_TRUE(db_set_message_context(conn(), "s2", "m1", R"({"x":1})"));
  ASSERT_TRUE(db_set_message_context(conn(), "s1", "m1", R"({"y":2})"));
  // Only the s1 call changed the row, so the s2 call matched no message.
  EXPECT_EQ(rows_of(conn(), "SELECT context_json FROM messages"),
            std::vector<std::string>{R"({"y":2})"});
}

// Records every event, even one it then fails, so tests see what was sent as well as the error
// returned.
class RecordingSink : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view name,
                                        const nlohmann::json& payload) override {
    events.emplace_back(std::string(name), payload.dump());
    if (fail) return std::unexpected(std::string("window closed"));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events;
  bool fail = false;
};

TEST(ImSessionDone, EmitsTheSessionIdAsAJsonString) {
  RecordingSink sink;
  EXPECT_TRUE(emit_im_session_done(sink, "s-1\"x"));
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "im_session_done");
  // The payload is the session id as a JSON string, with its quote escaped.
  EXPECT_EQ(sink.events[0].second, "\"s-1\\\"x\"");
  sink.fail = true;
  // A sink error is passed back unchanged.
  auto r = emit_im_session_done(sink, "s-2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "window closed");
}

}  // namespace
}  // namespace vv::store
