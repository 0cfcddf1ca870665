// A Zir's profile change, vacation, return and dismissal through the dispatcher, with the
// scripted fake runtime behind the coordinator's follow-up runs.
#include <gtest/gtest.h>

#include <fstream>

#include "pool/pool_fixture.hpp"
#include "support/process_probe.hpp"
#include "support/wait.hpp"

namespace vv::pool {
namespace {

using testing::json;
using testing::PoolFixture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ZirChanges : public PoolFixture {
 protected:
  // Returns a pool whose status is set directly, such as "paused" or "archived", without going
  // through the pool commands.
  std::string pool(const std::string& name, const std::string& status = "active") {
    const std::string id = make_pool(name);
    exec("UPDATE pool_sessions SET status = '" + status + "' WHERE id = '" + id + "'");
    return id;
  }
  // A todo of `zir`, created in the order of the calls.
  std::string todo(const std::string& zir, const std::string& title, const std::string& status,
                   const std::optional<std::string>& pool_id = std::nullopt) {
    // The id is "t-" plus the title, so titles must be unique within one test.
    const std::string id = "t-" + title;
    // Each call bumps the seconds, for example 10, 11, 12, so sorting by created_at gives the
    // calls' order.
    const std::string at = "2026-01-01T00:00:" + std::to_string(10 + todo_count_++) + "+00:00";
    exec(
        "INSERT INTO zir_todos (id, owner_id, title, status, pool_session_id, created_at, "
        "updated_at) VALUES ('" +
        id + "', '" + zir + "', '" + title + "', '" + status + "', " +
        (pool_id ? "'" + *pool_id + "'" : "NULL") + ", '" + at + "', '" + at + "')");
    return id;
  }
  void status(const std::string& zir, const std::string& s) {
    exec("UPDATE kois SET status = '" + s + "' WHERE id = '" + zir + "'");
  }
  // Each line is content|sender|type|metadata, in id order, for one pool.
  std::vector<std::string> lines(const std::string& pool_id) {
    return rows(
        "SELECT content || '|' || sender_id || '|' || msg_type || '|' || metadata FROM "
        "pool_messages WHERE pool_session_id = '" +
        pool_id + "' ORDER BY id");
  }
  // What the follow-up runs were given, in order.
  std::vector<std::string> followups() {
    std::vector<std::string> out;
    // Only entries that read stdin are kept. With these scripts, those are the coordinator
    // follow-up runs.
    for (const auto& entry : fake.exec_log()) {
      if (entry.contains("stdin")) out.push_back(entry["stdin"]);
    }
    return out;
  }
  // This succeeds once at least n follow-ups have started. Callers that need exactly n check the
  // count afterwards.
  bool wait_followups(size_t n) {
    return test_support::wait_until([&] { return followups().size() >= n; }, 30s);
  }
  // (name, payload) of the events other than the pool-event stream.
  std::vector<std::pair<std::string, std::string>> plain_events() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : sent()) {
      // The host pool-event stream, the agent_* events and the session* events are dropped. That
      // leaves status changes and the pool_message_<id> notices.
      if (e.first != "host://pool_event" && !e.first.starts_with("agent_") &&
          !e.first.starts_with("session")) {
        out.push_back(e);
      }
    }
    return out;
  }
  int todo_count_ = 0;
};

TEST_F(ZirChanges, DutyChangesThatChangeNothingAndRefusals) {
  const std::string zir = make_zir("Coder");
  struct Case {
    std::string before;
    json args;
    std::string error;  // "" for null
    std::string after;
  };
  // Turning an offline Zir off, or a non-offline Zir on, leaves its status alone. Turning a busy
  // Zir off without force true (force missing, null or false) is refused as BUSY:name:role and
  // keeps it busy.
  const std::vector<Case> cases{
      {"offline", {{"active", false}}, "", "offline"},
      {"idle", {{"active", true}}, "", "idle"},
      {"busy", {{"active", true}}, "", "busy"},
      {"error", {{"active", true}}, "", "error"},
      {"busy", {{"active", false}}, "BUSY:Coder:coder", "busy"},
      {"busy", {{"active", false}, {"force", nullptr}}, "BUSY:Coder:coder", "busy"},
      {"busy", {{"active", false}, {"force", false}}, "BUSY:Coder:coder", "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + " " + c.args.dump());
    status(zir, c.before);
    // Events from the previous case are cleared so that each case's "no events" check covers only
    // its own call.
    forget_events();
    json args = c.args;
    args["id"] = zir;
    if (c.error.empty()) {
      EXPECT_TRUE(ok("set_zir_active", args).is_null());
    } else {
      EXPECT_EQ(err("set_zir_active", args), c.error);
    }
    EXPECT_EQ(rows("SELECT status FROM kois"), std::vector<std::string>{c.after});
    EXPECT_TRUE(plain_events().empty());
  }
  // An unknown id is refused with the id quoted.
  EXPECT_EQ(err("set_zir_active", {{"id", "no-such-zir"}, {"active", true}}),
            "Zir 'no-such-zir' not found");
  // Only a fragment of the parse error is matched for the missing "active" key.
  EXPECT_NE(err("set_zir_active", {{"id", zir}}).find("missing required key active"),
            std::string::npos);
}

TEST_F(ZirChanges, StatusesMovedByDutyAndVacation) {
  const std::string zir = make_zir("Coder");
  struct Case {
    std::string before;
    json args;
    std::string after;
  };
  // offline→on gives idle, and idle or error→off gives offline. A busy Zir goes offline only with
  // force true.
  const std::vector<Case> cases{
      {"offline", {{"active", true}}, "idle"},
      {"idle", {{"active", false}}, "offline"},
      {"error", {{"active", false}}, "offline"},
      {"busy", {{"active", false}, {"force", true}}, "offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + " " + c.args.dump());
    status(zir, c.before);
    forget_events();
    json args = c.args;
    args["id"] = zir;
    EXPECT_TRUE(ok("set_zir_active", args).is_null());
    EXPECT_EQ(rows("SELECT status FROM kois"), std::vector<std::string>{c.after});
    // Without todos only the status is announced: no line, no coordinator run.
    EXPECT_EQ(
        plain_events(),
        (std::vector<std::pair<std::string, std::string>>{
            {"zir_status_changed", R"({"id":")" + zir + R"(","status":")" + c.after + R"("})"}}));
  }
  EXPECT_TRUE(followups().empty());
}

TEST_F(ZirChanges, AVacationCancelsOpenTodosTellsTheirPoolsAndAsksOneCoordinator) {
  const std::string zir = make_zir("Coder");
  const std::string beta = pool("Beta");
  const std::string alpha = pool("Alpha");
  const std::string paused = pool("Paused", "paused");
  const std::string done_pool = pool("Done");
  for (const auto& p : {alpha, beta, paused}) join(p, zir);
  todo(zir, "write", "todo", beta);
  const std::string running = todo(zir, "test", "in_progress", beta);
  todo(zir, "plan", "todo", alpha);
  todo(zir, "stuck", "blocked", alpha);
  todo(zir, "later", "todo", paused);
  todo(zir, "loose", "todo");
  todo(zir, "old", "done", done_pool);
  // The returned flag is set when the run is told to stop. A second run, for another Zir in the
  // same pool, is registered as a control.
  auto flag = run(state_->running_tasks->register_zir_run(zir, beta, running));
  auto other = run(state_->running_tasks->register_zir_run("someone-else", beta, "t-other"));
  forget_events();

  EXPECT_TRUE(ok("set_zir_active", {{"id", zir}, {"active", false}}).is_null());
  EXPECT_EQ(rows("SELECT status FROM kois"), std::vector<std::string>{"offline"});
  EXPECT_EQ(rows("SELECT title || '|' || status FROM zir_todos ORDER BY created_at"),
            (std::vector<std::string>{"write|cancelled", "test|cancelled", "plan|cancelled",
                                      "stuck|blocked", "later|cancelled", "loose|cancelled",
                                      "old|done"}));
  // The running todo's turn is told to stop; nobody else's.
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(other->load());

  auto line = [&](const std::string& title) {
    return "🐙 Coder 已进入休假状态，任务「" + title +
           "」已自动取消。|system|status_update|{\"event\":\"zir_vacation\",\"todo_id\":\"t-" +
           title + "\",\"zir_id\":\"" + zir + "\"}";
  };
  // The newest todo first, as the todo list gives them.
  EXPECT_EQ(lines(beta), (std::vector<std::string>{line("test"), line("write")}));
  EXPECT_EQ(lines(alpha), (std::vector<std::string>{line("plan")}));
  EXPECT_EQ(lines(paused), (std::vector<std::string>{line("later")}));
  EXPECT_TRUE(lines(done_pool).empty());
  const std::string note = R"({"event":"zir_vacation","zir_id":")" + zir + R"("})";
  EXPECT_EQ(plain_events(),
            (std::vector<std::pair<std::string, std::string>>{
                {"zir_status_changed", R"({"id":")" + zir + R"(","status":"offline"})"},
                {"pool_message_" + paused, note},
                {"pool_message_" + alpha, note},
                {"pool_message_" + beta, note},
                {"pool_message_" + beta, note}}));

  // One coordinator run, in the first active pool, naming every active pool concerned.
  ASSERT_TRUE(wait_followups(1));
  // The summary lists Alpha、Beta in name order and leaves out the paused pool, even though that
  // pool received a line.
  const std::string input = followups()[0];
  EXPECT_NE(input.find("用户让 🐙 Coder（coder）进入休假，其进行中的任务已自动取消。\n\n受影响的项"
                       "目：Alpha、Beta\n\n请评估是否需要：\n1. 将已取消的任务重新分配给其他合适的 "
                       "Zir\n2. 在项目 pool_chat 中发布公告说明情况\n如果项目无需干预，直接回复 "
                       "HEARTBEAT_OK。"),
            std::string::npos)
      << input;
  // The run is addressed to Alpha's id, the first of the active pools by name, although Beta was
  // created first.
  EXPECT_NE(
      input.find("团队成员进入休假，请根据当前项目状态决定是否需要重新分配工作。项目 ID: " + alpha),
      std::string::npos);
  // Exactly one coordinator session exists, Alpha's, with the title and source it is given.
  EXPECT_EQ(
      rows("SELECT id || '|' || title || '|' || source FROM sessions WHERE id LIKE "
           "'ondrelle_pool_%'"),
      std::vector<std::string>{"ondrelle_pool_" + alpha + "|Ondrelle · Alpha|codex_corbelin"});
  // This is checked after the wait, so a second run, for example for Beta, would show up here.
  EXPECT_EQ(followups().size(), 1u);
}

TEST_F(ZirChanges, BackOnDutyAsksTheCoordinatorWithoutReopeningTodos) {
  const std::string zir = make_zir("Coder");
  const std::string beta = pool("Beta");
  const std::string alpha = pool("Alpha");
  const std::string archived = pool("Old", "archived");
  todo(zir, "shipped", "done", beta);
  todo(zir, "dropped", "cancelled", alpha);
  todo(zir, "gone", "cancelled", archived);
  status(zir, "offline");
  EXPECT_TRUE(ok("set_zir_active", {{"id", zir}, {"active", true}}).is_null());
  EXPECT_EQ(rows("SELECT status FROM kois"), std::vector<std::string>{"idle"});
  EXPECT_EQ(rows("SELECT status FROM zir_todos ORDER BY created_at"),
            (std::vector<std::string>{"done", "cancelled", "cancelled"}));
  // A return posts no line into any pool; only the coordinator is asked.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pool_messages"), std::vector<std::string>{"0"});
  ASSERT_TRUE(wait_followups(1));
  EXPECT_NE(followups()[0].find("🐙 Coder（coder）已回归上班。\n\n受影响的项目：Alpha、Beta\n\n请检"
                                "查是否有待分配或被取消的任务可以重新交给 Coder，或在 pool_chat "
                                "欢迎其回归并说明下一步工作安排。\n如果无需干预，直接回复 "
                                "HEARTBEAT_OK。"),
            std::string::npos)
      << followups()[0];
  // As with the vacation, the run goes to Alpha, the first active pool by name.
  EXPECT_NE(
      followups()[0].find("团队成员回归上班，请检查是否有工作需要重新安排。项目 ID: " + alpha),
      std::string::npos);
}

// A forced vacation while the Zir's turn runs: the turn is stopped, and its end leaves the
// todo cancelled and the Zir offline instead of marking them done, blocked, idle or in error.
TEST_F(ZirChanges, AForcedVacationStopsTheRunningTurnAndItsEndChangesNothing) {
  const std::string p = pool("Alpha");
  const std::string zir = make_zir("Coder");
  const fs::path gate = fake.dir / "gate";
  // Every run of this script blocks until the gate file exists and then reports "late". Until the
  // gate opens, the Zir's turn cannot finish by itself.
  fake.script({{"exec",
                {{{"pid", true}},
                 {{"read_stdin", true}},
                 {{"wait_file", gate.string()}},
                 {{"write", R"({"type":"item.completed","item":{"id":"m","type":)"
                            R"("agent_message","text":"late"}})"}}}}});
  ok("send_pool_message",
     {{"input", {{"session_id", p}, {"sender_id", "ondrelle"}, {"content", "@!Coder go"}}}});
  ASSERT_TRUE(test_support::wait_until([&] { return !fake.pids().empty(); }, 30s));
  // Only the Zir's turn has started at this point, so the first pid is its process.
  const int child = fake.pids().front();
  // This scans the running-task registry for a run owned by this Zir in this pool.
  auto registered = [&] {
    for (const auto& owner : run(state_->running_tasks->runs())) {
      if (owner.zir_id == zir && owner.pool_id == p) return true;
    }
    return false;
  };
  ASSERT_TRUE(registered());
  EXPECT_EQ(rows("SELECT status FROM kois"), std::vector<std::string>{"busy"});

  // The same request is refused without force and accepted with force true.
  EXPECT_EQ(err("set_zir_active", {{"id", zir}, {"active", false}}), "BUSY:Coder:coder");
  EXPECT_TRUE(ok("set_zir_active", {{"id", zir}, {"active", false}, {"force", true}}).is_null());
  // The stop must take the run out of the registry. The fixture drives the polls that let this
  // happen.
  ASSERT_TRUE(drive_polls_until([&] { return !registered(); }));
  // The process itself must end, not just its registry entry.
  EXPECT_TRUE(test_support::wait_until([&] { return test_support::process_gone(child); }, 30s));
  std::ofstream(gate) << "open";  // lets the coordinator's follow-up finish

  EXPECT_EQ(rows("SELECT status FROM kois"), std::vector<std::string>{"offline"});
  EXPECT_EQ(rows("SELECT status || '|' || COALESCE(blocked_reason, '-') FROM zir_todos"),
            std::vector<std::string>{"cancelled|-"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pool_messages WHERE msg_type = 'result'"),
            std::vector<std::string>{"0"});
}

TEST_F(ZirChanges, DeleteInfoCountsOpenTodosAndMemories) {
  const std::string zir = make_zir("Coder");
  todo(zir, "a", "in_progress");
  todo(zir, "b", "blocked");
  todo(zir, "c", "done");
  todo(zir, "d", "todo");
  exec(
      "INSERT INTO memories (id, content, owner_id, scope_type, scope_id, created_at, "
      "updated_at) VALUES ('m1', 'x', '" +
      zir + "', 'private', '" + zir +
      "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  status(zir, "busy");
  EXPECT_EQ(ok_text("get_zir_delete_info", {{"id", zir}}),
            R"({"name":"Coder","icon":"🐙","todo_count":2,"memory_count":1,"is_busy":true})");
  // An 8-character prefix of the id finds the same Zir.
  EXPECT_EQ(ok_text("get_zir_delete_info", {{"id", zir.substr(0, 8)}}),
            R"({"name":"Coder","icon":"🐙","todo_count":2,"memory_count":1,"is_busy":true})");
  EXPECT_EQ(err("get_zir_delete_info", {{"id", "nobody"}}), "Zir 'nobody' not found");
  // A busy Zir is never dismissed.
  EXPECT_EQ(err("delete_zir", {{"id", zir}}), "BUSY:Coder:coder");
  EXPECT_EQ(err("delete_zir", {{"id", "nobody"}}), "Zir 'nobody' not found");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM zir_todos"), std::vector<std::string>{"4"});
}

TEST_F(ZirChanges, ADismissalTakesTheZirsRowsTellsItsActivePoolsAndAsksOneCoordinator) {
  const std::string zir = make_zir("Coder");
  const std::string keeper = make_zir("Keeper");
  const std::string beta = pool("Beta");
  const std::string alpha = pool("Alpha");
  const std::string paused = pool("Paused", "paused");
  for (const auto& p : {alpha, beta, paused}) join(p, zir);
  join(alpha, keeper);
  todo(zir, "a", "in_progress", alpha);
  todo(zir, "b", "done", beta);
  todo(zir, "c", "todo", paused);
  todo(keeper, "k", "in_progress", alpha);
  exec("UPDATE zir_todos SET claimed_by = '" + zir + "' WHERE id = 't-k'");
  exec(
      "INSERT INTO memories (id, content, owner_id, scope_type, scope_id, created_at, "
      "updated_at) VALUES ('m1', 'x', '" +
      zir + "', 'private', '" + zir +
      "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  forget_events();

  EXPECT_TRUE(ok("delete_zir", {{"id", zir}}).is_null());
  EXPECT_EQ(rows("SELECT name FROM kois"), std::vector<std::string>{"Keeper"});
  EXPECT_EQ(rows("SELECT id || '|' || COALESCE(claimed_by, '-') FROM zir_todos"),
            std::vector<std::string>{"t-k|-"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memories WHERE owner_id = '" + zir + "'"),
            std::vector<std::string>{"0"});
  // Coder's memberships are gone from all three pools. Keeper's Alpha membership remains.
  EXPECT_EQ(rows("SELECT pool_session_id FROM pool_members"), std::vector<std::string>{alpha});
  const std::string meta = R"({"event":"zir_deleted","zir_id":")" + zir + R"("})";
  EXPECT_EQ(lines(alpha), std::vector<std::string>{
                              "🚪 🐙 Coder 已离开团队，其所有任务已取消。（项目：Alpha）|system|"
                              "status_update|" +
                              meta});
  EXPECT_EQ(lines(beta), std::vector<std::string>{
                             "🚪 🐙 Coder 已离开团队，其所有任务已取消。（项目：Beta）|system|"
                             "status_update|" +
                             meta});
  EXPECT_TRUE(lines(paused).empty());
  EXPECT_EQ(plain_events(), (std::vector<std::pair<std::string, std::string>>{
                                {"pool_message_" + alpha, meta}, {"pool_message_" + beta, meta}}));
  ASSERT_TRUE(wait_followups(1));
  EXPECT_NE(followups()[0].find("用户解雇了团队成员 🐙 Coder（角色：coder），其所有任务已取消。\n\n"
                                "受影响的项目：Alpha、Beta\n\n请评估是否需要：\n1. "
                                "将已取消的任务重新分配给其他合适的 Zir\n2. 在项目 pool_chat "
                                "中发布公告\n3. 询问用户是否需要招募替代者\n如果项目无需干预，"
                                "直接回复 HEARTBEAT_OK。"),
            std::string::npos)
      << followups()[0];
  EXPECT_NE(
      followups()[0].find("用户解雇了一名团队成员，请根据当前项目状态决定是否需要重新分配工作。"
                          "项目 ID: " +
                          alpha),
      std::string::npos);

  // Without todos in active pools: the rows go, nothing is said, nobody is asked.
  exec("DELETE FROM zir_todos");
  todo(keeper, "p", "todo", paused);
  forget_events();
  EXPECT_TRUE(ok("delete_zir", {{"id", keeper}}).is_null());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM kois"), std::vector<std::string>{"0"});
  for (const auto& [name, payload] : plain_events()) {
    EXPECT_FALSE(name.starts_with("pool_message_")) << name;
  }
  EXPECT_TRUE(lines(paused).empty());
  // The count is still the one run from Coder's dismissal; no second coordinator run was started.
  EXPECT_EQ(followups().size(), 1u);
}

// The first Ada gets the earliest created_at, so it is the row that is kept.
TEST_F(ZirChanges, DedupFoldsOnlyTrueDuplicates) {
  const std::string a = make_zir("Ada");
  exec("UPDATE kois SET created_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + a + "'");
  const std::string b = make_zir("Ada");
  const std::string c = make_zir("Ada");
  // The second argument sets this Zir apart, and the lower-case "ada" differs by case. Neither is
  // a duplicate.
  const std::string other = make_zir("Ada", "another persona");
  make_zir("ada");
  todo(c, "moved", "todo");
  // b and c fold into a, so two rows are removed.
  EXPECT_EQ(ok("dedup_kois", json::object()), 2);
  EXPECT_EQ(rows("SELECT id FROM kois WHERE name = 'Ada' ORDER BY id"),
            (a < other ? std::vector<std::string>{a, other} : std::vector<std::string>{other, a}));
  EXPECT_EQ(rows("SELECT owner_id FROM zir_todos"), std::vector<std::string>{a});
  // A second pass finds nothing, so the fold is idempotent.
  EXPECT_EQ(ok("dedup_kois", json::object()), 0);
  (void)b;
}

TEST_F(ZirChanges, ProfileFieldsAloneAreWrittenWithoutAWord) {
  const std::string p = pool("Alpha");
  const std::string zir = make_zir("Coder");
  todo(zir, "a", "todo", p);
  // The cases run in order on one row, and each expected row includes every earlier change.
  exec("UPDATE kois SET llm_provider_id = 'prov', max_iterations = 9, task_timeout_secs = 7");
  struct Case {
    json input;
    std::string row;  // icon|color|description|provider|max|timeout
  };
  // A null leaves the field as it was, and "" clears the provider to NULL (shown as -), while 0 is
  // written. A name, role or prompt equal to the current one, a name that is only padded, and an
  // unknown key change nothing.
  const std::vector<Case> cases{
      {{{"icon", "🦈"}}, "🦈|#7c6af7|writes code|prov|9|7"},
      {{{"color", "#000"}, {"description", ""}}, "🦈|#000||prov|9|7"},
      {{{"llm_provider_id", nullptr}, {"max_iterations", nullptr}}, "🦈|#000||prov|9|7"},
      {{{"llm_provider_id", "other"}, {"max_iterations", 0}}, "🦈|#000||other|0|7"},
      {{{"llm_provider_id", ""}, {"task_timeout_secs", 30}}, "🦈|#000||-|0|30"},
      {{{"name", "Coder"}, {"role", "coder"}, {"system_prompt", "be brief"}}, "🦈|#000||-|0|30"},
      {{{"name", "  Coder "}, {"unknown", 1}}, "🦈|#000||-|0|30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    json input = c.input;
    input["id"] = zir;
    EXPECT_TRUE(ok("update_zir", {{"input", input}}).is_null());
    EXPECT_EQ(rows("SELECT icon || '|' || color || '|' || description || '|' || "
                   "COALESCE(llm_provider_id, '-') || '|' || max_iterations || '|' || "
                   "task_timeout_secs || '|' || name FROM kois"),
              std::vector<std::string>{c.row + "|Coder"});
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pool_messages"), std::vector<std::string>{"0"});
  EXPECT_TRUE(followups().empty());
}

TEST_F(ZirChanges, RefusedUpdatesWriteNothing) {
  const std::string zir = make_zir("Coder");
  exec("UPDATE kois SET updated_at = '2026-01-01T00:00:00+00:00'");
  // The name is blank, then contains a space, then contains an emoji. Each is refused with its own
  // message.
  for (const auto& [name, error] : std::vector<std::pair<std::string, std::string>>{
           {"  ", "Zir 名称不能为空"},
           {"two words", "Zir 名称不能包含空格或其他空白字符"},
           {"fish🐟", "Zir 名称不能包含 emoji 或其他 pictographic 字符"}}) {
    EXPECT_EQ(err("update_zir", {{"input", {{"id", zir}, {"name", name}, {"role", "r"}}}}), error);
  }
  // The untouched updated_at and role show that a refused name stops the role "r" from being
  // written as well.
  EXPECT_EQ(rows("SELECT name || '|' || role || '|' || updated_at FROM kois"),
            std::vector<std::string>{"Coder|coder|2026-01-01T00:00:00+00:00"});
  // The missing-Zir check is reached with no name given at all.
  EXPECT_EQ(err("update_zir", {{"input", {{"id", "nobody"}, {"role", "r"}}}}),
            "Zir 'nobody' not found");
}

TEST_F(ZirChanges, ARenameAndARoleChangeAreToldInEveryActivePoolThenFollowedUpOnce) {
  const std::string zir = make_zir("Coder");
  const std::string beta = pool("Beta");
  const std::string alpha = pool("Alpha");
  const std::string paused = pool("Paused", "paused");
  todo(zir, "a", "done", alpha);
  todo(zir, "b", "todo", beta);
  todo(zir, "c", "todo", paused);
  forget_events();
  // " Quill " is trimmed before it is compared and written.
  EXPECT_TRUE(ok("update_zir", {{"input", {{"id", zir}, {"name", " Quill "}, {"role", "writer"}}}})
                  .is_null());
  EXPECT_EQ(rows("SELECT name || '|' || role FROM kois"), std::vector<std::string>{"Quill|writer"});
  auto rename = [&](const std::string& pool_name) {
    return "📛 Coder 已更名为 Quill。请在后续对话中使用 @Quill 与其沟通。（项目：" + pool_name +
           "）|system|status_update|{\"event\":\"zir_renamed\",\"new_name\":\"Quill\","
           "\"old_name\":\"Coder\",\"zir_id\":\"" +
           zir + "\"}";
  };
  auto adjust = [&](const std::string& pool_name) {
    return "🔄 调岗：Quill，角色：coder → writer。（项目：" + pool_name +
           "）|system|status_update|{\"event\":\"zir_updated\",\"zir_id\":\"" + zir + "\"}";
  };
  // Each pool gets the rename line, then the role line. The role line already uses the new name.
  EXPECT_EQ(lines(alpha), (std::vector<std::string>{rename("Alpha"), adjust("Alpha")}));
  EXPECT_EQ(lines(beta), (std::vector<std::string>{rename("Beta"), adjust("Beta")}));
  EXPECT_TRUE(lines(paused).empty());
  const std::string renamed = R"({"event":"zir_renamed","zir_id":")" + zir + R"("})";
  const std::string updated = R"({"event":"zir_updated","zir_id":")" + zir + R"("})";
  // The events are grouped by kind: every pool's rename notice comes before any role notice.
  EXPECT_EQ(plain_events(),
            (std::vector<std::pair<std::string, std::string>>{{"pool_message_" + alpha, renamed},
                                                              {"pool_message_" + beta, renamed},
                                                              {"pool_message_" + alpha, updated},
                                                              {"pool_message_" + beta, updated}}));
  ASSERT_TRUE(wait_followups(1));
  EXPECT_NE(followups()[0].find("用户对团队成员 Quill (writer) 进行了调整：更名：Coder → Quill（"
                                "@mention 请改用 @Quill）；调岗：Quill，角色：coder → writer\n\n"
                                "受影响的项目：Alpha、Beta\n\n请评估是否需要：\n1. 在项目 "
                                "pool_chat 中发布公告说明变化\n2. 重新分配受影响的任务\n3. "
                                "询问用户是否需要进一步调整\n如果项目进展正常无需干预，直接回复 "
                                "HEARTBEAT_OK。"),
            std::string::npos)
      << followups()[0];
  EXPECT_NE(followups()[0].find("用户手动调整了团队成员配置，请根据当前项目状态决定是否需要重新协调"
                                "工作。项目 ID: " +
                                alpha),
            std::string::npos);
  // The single follow-up ran in Alpha's coordinator session.
  EXPECT_EQ(rows("SELECT title FROM sessions WHERE id LIKE 'ondrelle_pool_%'"),
            std::vector<std::string>{"Ondrelle · Alpha"});
}

TEST_F(ZirChanges, APromptChangeIsToldWithoutARolePart) {
  const std::string zir = make_zir("Coder");
  const std::string alpha = pool("Alpha");
  todo(zir, "a", "todo", alpha);
  EXPECT_TRUE(
      ok("update_zir", {{"input", {{"id", zir}, {"system_prompt", "be thorough"}}}}).is_null());
  EXPECT_EQ(lines(alpha),
            std::vector<std::string>{
                "🔄 调岗：Coder，提示词已更新（对正在执行的任务无影响，下次接任务时生效）。（项目："
                "Alpha）|system|status_update|{\"event\":\"zir_updated\",\"zir_id\":\"" +
                zir + "\"}"});
  ASSERT_TRUE(wait_followups(1));
  EXPECT_NE(
      followups()[0].find("进行了调整：调岗：Coder，提示词已更新（对正在执行的任务无影响，下次"
                          "接任务时生效）\n\n受影响的项目：Alpha\n\n"),
      std::string::npos);
}

}  // namespace
}  // namespace vv::pool
