// Pools, Kois and the todo board through the dispatcher, against a migrated database.
#include <gtest/gtest.h>

#include "pool/pool_chat.hpp"
#include "pool/pool_fixture.hpp"
#include "pool/todo_board.hpp"
#include "store/migrate.hpp"
#include "support/test_files.hpp"
#include "util/utf8.hpp"

namespace vv::pool {
namespace {

using testing::json;
using testing::PoolFixture;

// Empty subclass that gives these tests their own suite name; every helper they call (ok, err,
// call, rows, exec, make_pool, make_zir, join, sent) comes from PoolFixture.
class PoolCommands : public PoolFixture {};

TEST_F(PoolCommands, ACreatedPoolIsActiveEmptyAndWrittenInItsKeyOrder) {
  EXPECT_EQ(ok("list_pool_sessions", json::object()), json::array());
  auto text = ok_text("create_pool_session", {{"name", "Alpha"}});
  auto pool = json::parse(text);
  const std::string id = pool["id"];
  const std::string at = pool["created_at"];
  // Comparing the raw reply text pins the key order as well as the values: a fresh pool has a null
  // project_dir, a zero timeout, no members, and the same stamp in last_active_at, created_at and
  // updated_at.
  EXPECT_EQ(text, R"({"id":")" + id +
                      R"(","name":"Alpha","org_spec":"","status":"active",)"
                      R"("project_dir":null,"task_timeout_secs":0,"member_zir_ids":[],)"
                      R"("last_active_at":")" +
                      at + R"(","created_at":")" + at + R"(","updated_at":")" + at + R"("})");
  // The same name is accepted twice, so pool names are not unique; an explicit empty projectDir is
  // stored as "" where leaving it out gave null.
  auto second =
      ok("create_pool_session", {{"name", "Alpha"}, {"projectDir", ""}, {"taskTimeoutSecs", 30}});
  EXPECT_NE(second["id"], pool["id"]);
  EXPECT_EQ(second["project_dir"], "");
  EXPECT_EQ(second["task_timeout_secs"], 30);
  EXPECT_EQ(ok("list_pool_sessions", json::object()).size(), 2u);

  // A project folder that is not there (or is no folder) is refused; nothing is stored.
  const auto file = profile_.root / "file.txt";
  test_support::write_file(file, "x");
  // A path that does not exist and a path to a regular file get the same refusal, which ends with
  // the path exactly as it was passed in.
  for (const auto& missing : {profile_.root / "no-such-project", file}) {
    EXPECT_EQ(err("create_pool_session", {{"name", "Beta"}, {"projectDir", missing.string()}}),
              "工作区文件夹不存在或无法访问：" + missing.string());
  }
  // The count stays at the two pools made above, which shows that the refused creations wrote no
  // row.
  EXPECT_EQ(ok("list_pool_sessions", json::object()).size(), 2u);
}

TEST_F(PoolCommands, DeletingAPoolTakesItsRowsAndOnlyTheChatSessionsThatBelongToIt) {
  const std::string p = make_pool();
  const std::string other = make_pool("Other");
  const std::string zir = make_zir("Coder");
  join(p, zir);
  ok("create_zir_todo", {{"input", {{"owner_id", zir}, {"title", "t"}, {"pool_session_id", p}}}});
  ok("send_pool_message",
     {{"input", {{"session_id", p}, {"sender_id", "system"}, {"content", "x"}}}});
  // Each row says whether deleting p should take it: the three chat ids built from p, and any id
  // ending in p whose source is codex_corbelin or nerivo_heartbeat_pool. "z_"+p also ends in p but
  // is a chat session, so the suffix alone is not enough; the other pool's Zir session stays even
  // with a codex source.
  struct Session {
    std::string id;
    std::string source;
    bool goes;
  } sessions[] = {
      {"ondrelle_pool_" + p, "chat", true},
      {"nerivo_pool_" + p, "chat", true},
      {"zir_" + zir + "_" + p, "chat", true},
      {"x_" + p, "codex_corbelin", true},
      {"y_" + p, "nerivo_heartbeat_pool", true},
      {"z_" + p, "chat", false},
      {"zir_" + zir + "_" + other, "codex_corbelin", false},
      {"plain", "chat", false},
  };
  // These rows are inserted straight into the table because no pool command here creates sessions.
  for (const auto& s : sessions) {
    exec(
        "INSERT INTO sessions (id, title, status, source, created_at, updated_at, "
        "message_count) VALUES ('" +
        s.id + "', 't', 'idle', '" + s.source +
        "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 0)");
  }
  EXPECT_TRUE(ok("delete_pool_session", {{"id", p}}).is_null());
  std::vector<std::string> kept;
  for (const auto& s : sessions) {
    if (!s.goes) kept.push_back(s.id);
  }
  // Sorted because the query below orders by id, while the table above is in no particular order.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(rows("SELECT id FROM sessions ORDER BY id"), kept);
  EXPECT_EQ(rows("SELECT id FROM pool_sessions"), std::vector<std::string>{other});
  EXPECT_TRUE(rows("SELECT id FROM zir_todos").empty());
  EXPECT_TRUE(rows("SELECT id FROM pool_messages").empty());
  EXPECT_TRUE(rows("SELECT zir_id FROM pool_members").empty());
  // An unknown id deletes nothing and answers null.
  EXPECT_TRUE(ok("delete_pool_session", {{"id", "nope"}}).is_null());
  EXPECT_EQ(rows("SELECT id FROM pool_sessions"), std::vector<std::string>{other});
}

TEST_F(PoolCommands, DeletingAPoolFlagsItsRunningZirRunsOnly) {
  const std::string p = make_pool();
  // The flag returned for p's run is raised by the delete; "x"+p ends in p yet its flag stays
  // down, so runs are matched on the whole pool id and not on a suffix.
  auto mine = run(state_->running_tasks->register_zir_run("a", p, "t1"));
  auto theirs = run(state_->running_tasks->register_zir_run("a", "x" + p, "t2"));
  ok("delete_pool_session", {{"id", p}});
  EXPECT_TRUE(mine->load());
  EXPECT_FALSE(theirs->load());
}

TEST_F(PoolCommands, MessagesComeInPagesOfTheNewestOldestFirst) {
  const std::string p = make_pool();
  // 150 messages one second apart, e.g. i = 75 gives minute 01, second 15, so creation order and
  // time order agree.
  for (int i = 0; i < 150; ++i) {
    char at[40];
    std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
    exec("INSERT INTO pool_messages (pool_session_id, sender_id, content, created_at) VALUES ('" +
         p + "', 'system', 'm" + std::to_string(i) + "', '" + at + "')");
  }
  // Pages count back from the newest message and are returned oldest first. Default limit 100
  // gives m50..m149; limit 10 with offset 5 skips m145..m149 and returns m135..m144; a negative
  // limit after offset 140 takes the 10 that remain (m0..m9); a negative offset acts as 0
  // (m147..m149); offset 150 leaves nothing. The array form passes the fields by position, and
  // nulls take the defaults.
  struct Case {
    json input;
    size_t size;
    std::string first;
  } cases[] = {
      {{{"session_id", p}}, 100, "m50"},
      {{{"session_id", p}, {"limit", 0}}, 0, ""},
      {{{"session_id", p}, {"offset", 150}}, 0, ""},
      {{{"session_id", p}, {"limit", 10}, {"offset", 5}}, 10, "m135"},
      {{{"session_id", p}, {"limit", -1}, {"offset", 140}}, 10, "m0"},
      {{{"session_id", p}, {"limit", 3}, {"offset", -4}}, 3, "m147"},
      {json::array({p, nullptr, nullptr}), 100, "m50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto page = ok("get_pool_messages", {{"input", c.input}});
    // ASSERT so that page[0] is never read from a page that came back shorter than expected.
    ASSERT_EQ(page.size(), c.size);
    if (c.size) {
      EXPECT_EQ(page[0]["content"], c.first);
    }
  }
  auto all = ok("get_pool_messages", {{"input", {{"session_id", p}}}});
  EXPECT_EQ(all.back()["content"], "m149");
  // Rows inserted without metadata still come back with metadata as a JSON string.
  EXPECT_TRUE(all[0]["metadata"].is_string());
}

TEST_F(PoolCommands, ZirNamesAreTrimmedAndChecked) {
  // Whitespace is trimmed at both ends and refused inside the name, including no-break and
  // ideographic spaces; pictographs and the zero-width joiner are refused; "hot ☕" fails on the
  // space, so the whitespace check runs before the pictograph check. © and ™ are accepted.
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"  Coral  ", ""},
      {"   ", "Zir 名称不能为空"},
      {"two words", "Zir 名称不能包含空格或其他空白字符"},
      {"no\u00A0break", "Zir 名称不能包含空格或其他空白字符"},
      {"ideo\u3000space", "Zir 名称不能包含空格或其他空白字符"},
      {"fish\U0001F41F", "Zir 名称不能包含 emoji 或其他 pictographic 字符"},
      {"zw\u200Dj", "Zir 名称不能包含 emoji 或其他 pictographic 字符"},
      {"\u2605star", "Zir 名称不能包含 emoji 或其他 pictographic 字符"},
      {"watch\u231A", "Zir 名称不能包含 emoji 或其他 pictographic 字符"},
      {"hot \u2615", "Zir 名称不能包含空格或其他空白字符"},
      {"copy\u00A9", ""},
      {"trade\u2122", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The icon itself is an emoji, so the pictograph check applies only to the name.
    json input = {{"name", c.name},  {"role", ""},          {"icon", "🐙"},
                  {"color", "#fff"}, {"system_prompt", ""}, {"description", ""}};
    auto r = call("create_zir", {{"input", input}});
    if (c.error.empty()) {
      // An accepted name comes back trimmed, computed here with the same utf8 helper.
      EXPECT_EQ(test_support::reply_json(r)["name"], utf8::trim_white_space(c.name));
    } else {
      EXPECT_EQ(test_support::reply_error(r), c.error);
    }
  }
  // Only the three accepted names are stored. ORDER BY name compares bytes, so "Coral" sorts
  // before the lowercase names.
  EXPECT_EQ(rows("SELECT name FROM kois ORDER BY name"),
            (std::vector<std::string>{"Coral", "copy\u00A9", "trade\u2122"}));
}

TEST_F(PoolCommands, ZirProviderLimitsLookupAndCounts) {
  json base = {{"name", "Ava"},   {"role", "r"},         {"icon", "🐙"},
               {"color", "#fff"}, {"system_prompt", ""}, {"description", ""}};
  // A null provider and an empty-string provider are both stored and returned as null.
  for (json provider : {json(), json(nullptr), json("")}) {
    json input = base;
    if (!provider.is_object() || !provider.empty()) input["llm_provider_id"] = provider;
    auto zir = ok("create_zir", {{"input", input}});
    EXPECT_TRUE(zir["llm_provider_id"].is_null());
    // max_iterations defaults to 0 when the input leaves it out.
    EXPECT_EQ(zir["max_iterations"], 0);
  }
  json bad = base;
  bad["max_iterations"] = -1;
  // A negative max_iterations is refused; only the presence of an error is checked, not its text.
  EXPECT_NE(err("create_zir", {{"input", bad}}), "");
  // Three rows, one per accepted create: the refused create added none.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM kois WHERE llm_provider_id IS NULL"),
            std::vector<std::string>{"3"});

  const std::string id = rows("SELECT id FROM kois ORDER BY created_at LIMIT 1")[0];
  // get_zir resolves an 8-character id prefix; a 5-character prefix or an unknown id answers null
  // rather than an error.
  EXPECT_EQ(ok("get_zir", {{"id", id.substr(0, 8)}})["id"], id);
  EXPECT_TRUE(ok("get_zir", {{"id", id.substr(0, 5)}}).is_null());
  EXPECT_TRUE(ok("get_zir", {{"id", "no-such"}}).is_null());

  for (std::string status : {"todo", "in_progress", "blocked", "done"}) {
    exec("INSERT INTO zir_todos (id, owner_id, title, status, created_at, updated_at) VALUES ('" +
         status + "', '" + id + "', 't', '" + status +
         "', '2026-01-01T00:00:00Z', "
         "'2026-01-01T00:00:00Z')");
  }
  auto list = ok("list_kois", json::object());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["todo_count"], 4);
  EXPECT_EQ(list[0]["active_todo_count"], 2);
  EXPECT_EQ(list[0]["memory_count"], 0);
  EXPECT_EQ(list[1]["todo_count"], 0);
  std::vector<std::string> keys;
  // Parsed as ordered_json so that the keys keep the order in which they were sent; plain json
  // would sort them.
  const auto listed = nlohmann::ordered_json::parse(ok_text("list_kois", json::object()));
  for (auto& [k, v] : listed[0].items()) keys.push_back(k);
  // 16 keys: the Zir's own fields, with task_timeout_secs at index 12, followed by the three
  // computed counts.
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys[0], "id");
  EXPECT_EQ(keys[12], "task_timeout_secs");
  EXPECT_EQ((std::vector<std::string>(keys.begin() + 13, keys.end())),
            (std::vector<std::string>{"memory_count", "todo_count", "active_todo_count"}));
}

TEST_F(PoolCommands, ThePaletteIsFixed) {
  auto palette = ok("get_zir_palette", json::object());
  // Each color is a [hex, name] pair.
  ASSERT_EQ(palette["colors"].size(), 12u);
  EXPECT_EQ(palette["colors"][0], json::array({"#7c6af7", "Violet"}));
  EXPECT_EQ(palette["colors"][11], json::array({"#2d98da", "Blue"}));
  ASSERT_EQ(palette["icons"].size(), 24u);
  // size() counts UTF-8 bytes, and 7 bytes is more than one code point can take, so icon 14 is a
  // multi-code-point sequence.
  EXPECT_EQ(palette["icons"][14].get<std::string>().size(), 7u);
  EXPECT_EQ(palette["icons"][17], "\u26A1");
  EXPECT_EQ(palette["icons"][23], "\U0001F4E1");
}

TEST_F(PoolCommands, TodosStartWithTheirDefaultsAndOwnersMustBeMembers) {
  const std::string p = make_pool();
  const std::string member = make_zir("Coder");
  const std::string outsider = make_zir("Tester");
  join(p, member);
  auto todo = ok("create_zir_todo", {{"input", {{"owner_id", member}, {"title", "t"}}}});
  EXPECT_EQ(todo["description"], "");
  EXPECT_EQ(todo["priority"], "medium");
  EXPECT_EQ(todo["assigned_by"], "user");
  EXPECT_EQ(todo["source_type"], "user");
  EXPECT_EQ(todo["status"], "todo");
  EXPECT_EQ(todo["integration_status"], "none");
  EXPECT_TRUE(todo["pool_session_id"].is_null());
  // Besides the defaults checked above, the reply carries 19 fields in all.
  EXPECT_EQ(todo.size(), 19u);

  // An outsider is refused in a pool it has not joined but accepted with an empty pool id, since
  // no pool means no membership check. "ondrelle" is accepted without joining, and "user" has its
  // own refusal. "User" and " user" are not taken for the user and fail as non-members, so the
  // match is exact and case-sensitive.
  struct Case {
    std::string owner;
    std::string pool;
    std::string error;
  } cases[] = {
      {outsider, p, kNotPoolMemberText},
      {member, p, ""},
      {"ondrelle", p, ""},
      {"user", p, kUserOwnerRefusedText},
      {"User", p, kNotPoolMemberText},
      {" user", p, kNotPoolMemberText},
      {outsider, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner + "/" + c.pool);
    auto r = call("create_zir_todo", {{"input",
                                       {{"owner_id", c.owner},
                                        {"title", "x"},
                                        {"pool_session_id", c.pool},
                                        {"priority", "whenever"}}}});
    if (c.error.empty()) {
      auto made = test_support::reply_json(r);
      // Priority is free text: "whenever" is stored as given.
      EXPECT_EQ(made["priority"], "whenever");
      EXPECT_EQ(made["owner_id"], c.owner);
    } else {
      EXPECT_EQ(test_support::reply_error(r), c.error);
    }
  }
  // The coordinator's todo is stored and survives a restart's clean-up.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM zir_todos WHERE owner_id = 'ondrelle'"),
            std::vector<std::string>{"1"});
  {
    auto conn = state_->db->lock_blocking();
    ASSERT_TRUE(store::db_migrate_schema(*conn));
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM zir_todos WHERE owner_id IN ('ondrelle', 'user')"),
            std::vector<std::string>{"1"});
  // An empty pool id is no pool.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM zir_todos WHERE pool_session_id IS NULL"),
            std::vector<std::string>{"2"});
  // Deleting a Zir still deletes its todos.
  exec("DELETE FROM kois WHERE id = '" + member + "'");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM zir_todos WHERE owner_id = '" + member + "'"),
            std::vector<std::string>{"0"});
}

TEST_F(PoolCommands, UpdatesKeepTheBlockedReasonOnlyWhileBlockedOrInReview) {
  const std::string zir = make_zir("Coder");
  const std::string id =
      ok("create_zir_todo", {{"input", {{"owner_id", zir}, {"title", "t"}}}})["id"];
  struct Case {
    std::string before;
    json change;
    std::string want;  // status|title|reason
  } cases[] = {
      {"blocked", {{"title", "renamed"}}, "blocked|renamed|why"},
      {"blocked", {{"status", "needs_review"}}, "needs_review|renamed|why"},
      {"needs_review", json::object(), "needs_review|renamed|why"},
      {"blocked", {{"status", "todo"}}, "todo|renamed|<null>"},
      {"done", {{"title", ""}}, "done||<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    // Resets every row before each case, so each case starts from a known status with reason
    // 'why'.
    exec("UPDATE zir_todos SET blocked_reason = 'why', status = '" + c.before + "'");
    json input = c.change;
    input["id"] = id;
    // Clears earlier events so that exactly this update's two events are counted.
    forget_events();
    EXPECT_TRUE(ok("update_zir_todo", {{"input", input}}).is_null());
    EXPECT_EQ(rows("SELECT status || '|' || title || '|' || COALESCE(blocked_reason, '<null>') "
                   "FROM zir_todos"),
              std::vector<std::string>{c.want});
    auto sent_events = sent();
    ASSERT_EQ(sent_events.size(), 2u);
    EXPECT_EQ(sent_events[0].first, "host://pool_event");
    EXPECT_TRUE(sent_events[0].second.starts_with(
        R"({"kind":"todo_changed","pool_id":"","action":"updated")"));
    EXPECT_EQ(sent_events[1].first, "zir_todo_updated");
  }
  forget_events();
  // An unknown id answers null and sends no event.
  EXPECT_TRUE(ok("update_zir_todo", {{"input", {{"id", "none"}}}}).is_null());
  EXPECT_TRUE(sent().empty());
}

TEST_F(PoolCommands, ClaimCompleteDeleteAndListMoveTodosFromAnyStatus) {
  const std::string zir = make_zir("Coder");
  const std::string id =
      ok("create_zir_todo", {{"input", {{"owner_id", zir}, {"title", "t"}}}})["id"];
  exec("UPDATE zir_todos SET status = 'done', blocked_reason = 'x', result_message_id = 7");
  ok("claim_zir_todo", {{"id", id}, {"claimedBy", zir}});
  EXPECT_EQ(rows("SELECT status || '|' || claimed_by || '|' || COALESCE(blocked_reason, '-') "
                 "FROM zir_todos"),
            std::vector<std::string>{"in_progress|" + zir + "|-"});
  // The coordinator may claim too; deleting a Zir clears its claims.
  ok("claim_zir_todo", {{"id", id}, {"claimedBy", "ondrelle"}});
  EXPECT_EQ(rows("SELECT claimed_by FROM zir_todos"), std::vector<std::string>{"ondrelle"});

  struct Case {
    std::optional<std::string> branch;
    std::string integration;
    std::optional<int64_t> message;
    std::string want;
  } cases[] = {
      {"feature", "none", std::nullopt, "done|ready|7"},
      {"feature", "merged", 9, "done|merged|9"},
      {"feature", "conflict", std::nullopt, "done|conflict|9"},
      {"  ", "none", std::nullopt, "done|none|9"},
      {std::nullopt, "none", std::nullopt, "done|none|9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    exec("UPDATE zir_todos SET git_branch = " + (c.branch ? "'" + *c.branch + "'" : "NULL") +
         ", integration_status = '" + c.integration + "'");
    json args = {{"id", id}};
    if (c.message) args["resultMessageId"] = *c.message;
    ok("complete_zir_todo", args);
    EXPECT_EQ(rows("SELECT status || '|' || integration_status || '|' || result_message_id FROM "
                   "zir_todos"),
              std::vector<std::string>{c.want});
  }
  EXPECT_EQ(ok("list_zir_todos", json::object()).size(), 1u);
  EXPECT_EQ(ok("list_zir_todos", {{"ownerId", ""}}).size(), 0u);
  EXPECT_EQ(ok("list_zir_todos", {{"ownerId", zir}}).size(), 1u);

  forget_events();
  // An unknown id answers null and sends nothing; a real delete sends two events, the first a pool
  // event with action deleted.
  EXPECT_TRUE(ok("delete_zir_todo", {{"id", "none"}}).is_null());
  EXPECT_TRUE(sent().empty());
  ok("delete_zir_todo", {{"id", id}});
  auto deleted = sent();
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_NE(deleted[0].second.find(R"("action":"deleted")"), std::string::npos);
  EXPECT_TRUE(rows("SELECT id FROM zir_todos").empty());
  EXPECT_EQ(err("resume_zir_todo", {{"id", "gone-id"}}), "找不到待办：gone-id");
}

TEST_F(PoolCommands, PostsAreRefusedOrStoredByTheirSender) {
  const std::string p = make_pool();
  // "user" is refused as a sender. A coordinator post that mentions the coordinator is refused
  // after leading spaces, a trailing colon and case are set aside, and "nerivo" counts as the
  // coordinator: its plain post is stored as "ondrelle". "User" is not refused.
  struct Case {
    std::string sender;
    std::string content;
    std::string error;
    std::string stored_sender;
  } cases[] = {
      {"user", "hi", kUserSenderRefused, ""},
      {"ondrelle", "  @!Ondrelle: please", kCoordinatorSelfMentionRefused, ""},
      {"nerivo", "@!nerivo do it", kCoordinatorSelfMentionRefused, ""},
      {"nerivo", "plain words", "", "ondrelle"},
      {"User", "hi", "", "User"},
      {"system", "status", "", "system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender + ": " + c.content);
    auto r =
        call("send_pool_message",
             {{"input", {{"session_id", p}, {"sender_id", c.sender}, {"content", c.content}}}});
    if (!c.error.empty()) {
      EXPECT_EQ(test_support::reply_error(r), c.error);
    } else {
      EXPECT_EQ(test_support::reply_json(r)["sender_id"], c.stored_sender);
    }
  }
  // Three rows, one for each accepted post.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pool_messages"), std::vector<std::string>{"3"});
  EXPECT_EQ(err("send_pool_message",
                {{"input", {{"session_id", "nope"}, {"sender_id", "system"}, {"content", "x"}}}}),
            "Pool 'nope' not found");
  // Metadata given as a JSON object is refused.
  EXPECT_NE(err("send_pool_message", {{"input",
                                       {{"session_id", p},
                                        {"sender_id", "system"},
                                        {"content", "x"},
                                        {"metadata", {{"a", 1}}}}}}),
            "");

  forget_events();
  // Positional form: pool id, sender, content, message type, metadata. The reply keeps the
  // metadata text as given.
  auto stored =
      ok("send_pool_message", {{"input", json::array({p, "system", "m", "note", "not json"})}});
  EXPECT_EQ(stored["metadata"], "not json");
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, "host://pool_event");
  // The event's text is compared whole, which pins its key order, and it carries null metadata
  // where the reply kept the raw text; created_at goes through dump() so that its quoting matches.
  EXPECT_EQ(out[0].second,
            R"({"kind":"message_appended","pool_id":")" + p + R"(","message":{"id":)" +
                std::to_string(stored["id"].get<int64_t>()) + R"(,"pool_session_id":")" + p +
                R"(","sender_id":"system","content":"m","msg_type":"note",)"
                R"("metadata":null,"created_at":)" +
                json(stored["created_at"]).dump() + "}}");
  // The second event goes to a channel named after the pool.
  EXPECT_EQ(out[1].first, "pool_message_" + p);
}

}  // namespace
}  // namespace vv::pool
