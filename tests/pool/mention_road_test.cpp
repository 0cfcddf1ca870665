// The mention road end to end with the scripted fake runtime: a post names a Zir, the todo
// runs as that Zir's turn and its result lands in the pool chat.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "pool/mentions.hpp"
#include "pool/pool_fixture.hpp"
#include "pool/pool_scripts.hpp"
#include "pool/todo_activation.hpp"
#include "store/zir_store.hpp"
#include "support/process_probe.hpp"
#include "support/wait.hpp"

namespace vv::pool {
namespace {

using testing::json;
using testing::PoolFixture;
using namespace std::chrono_literals;

class MentionRoad : public PoolFixture {
 protected:
  void reply_with(const std::string& text) { fake.script(testing::answered_turn_script(text)); }
  std::vector<std::string> legacy_names() {
    std::vector<std::string> out;
    for (auto& [name, payload] : sent()) {
      if (name != "host://pool_event") out.push_back(name);
    }
    return out;
  }
};

TEST_F(MentionRoad, AMentionedZirRunsItsTodoAndPostsTheResult) {
  const std::string p = make_pool();
  const std::string zir = make_zir("Coder", "");
  reply_with("wrote x to out.txt");
  const std::string text = "@!Coder [Priority: high] write x";
  ok("send_pool_message",
     {{"input", {{"session_id", p}, {"sender_id", "ondrelle"}, {"content", text}}}});
  ASSERT_TRUE(wait_events("zir_status_changed", 2));
  ASSERT_TRUE(wait_events("zir_todo_updated", 3));

  const std::string todo_id = rows("SELECT id FROM zir_todos")[0];
  EXPECT_EQ(rows("SELECT status || '|' || priority || '|' || source_type || '|' || assigned_by "
                 "|| '|' || title || '|' || description || '|' || pool_session_id FROM zir_todos"),
            std::vector<std::string>{"done|high|corbelin|ondrelle|" + text + "|" + text + "|" + p});
  auto result = rows(
      "SELECT sender_id || '|' || content || '|' || msg_type || '|' || metadata || "
      "'|' || todo_id || '|' || event_type || '|' || id FROM pool_messages WHERE "
      "msg_type = 'result'");
  ASSERT_EQ(result.size(), 1u);
  const std::string message_id = result[0].substr(result[0].rfind('|') + 1);
  EXPECT_EQ(result[0], zir +
                           "|wrote x to out.txt|result|{\"runtime\":\"codex_exec\",\"todo_id\":\"" +
                           todo_id + "\"}|" + todo_id + "|task_completed|" + message_id);
  EXPECT_EQ(rows("SELECT result_message_id FROM zir_todos"), std::vector<std::string>{message_id});
  EXPECT_EQ(rows("SELECT status FROM kois"), std::vector<std::string>{"idle"});
  EXPECT_EQ(legacy_names(),
            (std::vector<std::string>{"pool_message_" + p, "zir_todo_updated", "zir_todo_updated",
                                      "zir_status_changed", "pool_message_" + p, "zir_todo_updated",
                                      "zir_status_changed"}));
  std::vector<std::string> actions;
  for (auto& [name, payload] : sent()) {
    if (name == "zir_todo_updated") actions.push_back(json::parse(payload)["action"]);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"created", "claimed", "completed"}));
  // The run saw the Zir's role and an empty rule block.
  const std::string input = fake.exec_log().back()["stdin"];
  EXPECT_NE(input.find("人员：Coder\n角色：coder\n任务：" + text), std::string::npos);
  EXPECT_NE(input.find("人员执行规范：\n\n\n你的职责描述：writes code"), std::string::npos);
  // The run leaves the registry once its end is recorded.
  EXPECT_TRUE(
      test_support::wait_until([&] { return run(state_->running_tasks->runs()).empty(); }, 30s));
}

TEST_F(MentionRoad, AFailingRunBlocksTheTodoWithItsErrorAndMarksTheZir) {
  const std::string p = make_pool();
  make_zir("Coder");
  fake.script({{"exec", {{{"read_stdin", true}}, {{"stderr", "nope"}}, {{"exit", 3}}}}});
  ok("send_pool_message",
     {{"input", {{"session_id", p}, {"sender_id", "ondrelle"}, {"content", "@!Coder go"}}}});
  ASSERT_TRUE(wait_events("zir_status_changed", 2));
  EXPECT_EQ(rows("SELECT status || '|' || blocked_reason FROM zir_todos"),
            std::vector<std::string>{"blocked|codex exec returned exit code 3: nope"});
  EXPECT_EQ(rows("SELECT status FROM kois"), std::vector<std::string>{"error"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pool_messages WHERE msg_type = 'result'"),
            std::vector<std::string>{"0"});
}

TEST_F(MentionRoad, DispatchStopsAtTheFirstUnknownNameAndPassesOverTheCoordinator) {
  const std::string p = make_pool();
  make_zir("Ava");
  make_zir("Ava");
  make_zir("Bo");
  fake.script({{"exec", {{{"read_stdin", true}}, {{"stderr", "no"}}, {{"exit", 1}}}}});
  struct Case {
    std::string text;
    std::string error;
    int todos;
  } cases[] = {
      {"@!ondrelle: look, @!Bo, then @!Nobody", "找不到人员：Nobody", 1},
      {"@!Nobody @!Bo", "找不到人员：Nobody", 0},
      {"@!Ava fix", "Zir identifier 'Ava' is ambiguous", 0},
      {"no mention here", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    exec("DELETE FROM zir_todos");
    auto done = run(dispatch_zir_mentions(state_, "ondrelle", p, c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(done);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), c.error);
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM zir_todos"),
              std::vector<std::string>{std::to_string(c.todos)});
  }
  exec("UPDATE pool_sessions SET status = 'archived'");
  auto archived = run(dispatch_zir_mentions(state_, "ondrelle", p, "@!Bo go"));
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().text(), kArchivedPoolText);
}

// A Zir's turn hangs in the runtime; raising its run flag stops it, the way the cancel and pause
// commands do and the way deleting the todo or the pool does before its rows go. A todo still
// there is blocked with the cancel text; the Zir is idle (stopping is no fault of it), its
// child is gone, no result is stored and no key of the run is left registered.
TEST_F(MentionRoad, ARaisedRunFlagStopsTheRunningTurn) {
  enum class Stop { kFlag, kDeleteTodo, kDeletePool };
  for (Stop how : {Stop::kFlag, Stop::kDeleteTodo, Stop::kDeletePool}) {
    SCOPED_TRACE(how == Stop::kFlag         ? "flag"
                 : how == Stop::kDeleteTodo ? "delete_zir_todo"
                                            : "delete_pool_session");
    exec("DELETE FROM kois");
    forget_events();
    const std::string p = make_pool();
    const std::string zir = make_zir("Coder");
    fake.script({{"exec", {{{"pid", true}}, {{"read_stdin", true}}, {{"hang", true}}}}});
    const size_t earlier = fake.pids().size();
    ok("send_pool_message",
       {{"input", {{"session_id", p}, {"sender_id", "ondrelle"}, {"content", "@!Coder go"}}}});
    ASSERT_TRUE(test_support::wait_until([&] { return fake.pids().size() > earlier; }, 30s));
    const int child = fake.pids().back();
    const auto runs = run(state_->running_tasks->runs());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].session_id, state::zir_session_id(zir, p));

    if (how == Stop::kFlag) {
      EXPECT_TRUE(run(state_->running_tasks->cancel_session(runs[0].session_id)));
    } else if (how == Stop::kDeleteTodo) {
      const std::string todo = rows("SELECT id FROM zir_todos")[0];
      EXPECT_TRUE(ok("delete_zir_todo", {{"id", todo}}).is_null());
    } else {
      EXPECT_TRUE(ok("delete_pool_session", {{"id", p}}).is_null());
    }
    // The wait loop looks at the flag on its next poll, or at once when the end of its input
    // wakes it first: the clock moves only while the run sleeps on it.
    ASSERT_TRUE(drive_polls_until([&] { return wait_events("zir_status_changed", 2, 0s); }));

    EXPECT_EQ(rows("SELECT status FROM kois"), std::vector<std::string>{"idle"});
    if (how == Stop::kFlag) {
      EXPECT_EQ(rows("SELECT status || '|' || blocked_reason FROM zir_todos"),
                std::vector<std::string>{"blocked|codex exec was cancelled"});
    } else if (how == Stop::kDeleteTodo) {
      EXPECT_EQ(rows("SELECT COUNT(*) FROM zir_todos"), std::vector<std::string>{"0"});
    } else {
      EXPECT_EQ(rows("SELECT COUNT(*) FROM zir_todos"), std::vector<std::string>{"0"});
      EXPECT_EQ(rows("SELECT COUNT(*) FROM pool_sessions"), std::vector<std::string>{"0"});
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM pool_messages WHERE msg_type = 'result'"),
              std::vector<std::string>{"0"});
    // The run leaves the registry once its end is recorded, after the status event.
    EXPECT_TRUE(
        test_support::wait_until([&] { return run(state_->running_tasks->runs()).empty(); }, 30s));
    EXPECT_TRUE(test_support::wait_until([&] { return test_support::process_gone(child); }, 30s));
    exec("DELETE FROM pool_sessions");
  }
}

// Two activations of one todo at the same moment, each on its own connection to the same
// database file: exactly one claims it.
TEST_F(MentionRoad, TwoActivationsOfOneTodoClaimItOnce) {
  const std::string zir = make_zir("Coder");
  const std::string todo =
      ok("create_zir_todo", {{"input", {{"owner_id", zir}, {"title", "t"}}}})["id"];
  for (int round = 0; round < 20; ++round) {
    exec("UPDATE zir_todos SET status = 'todo', claimed_by = NULL");
    std::latch gate(2);
    std::atomic<int> claimed{0};
    auto claim = [&] {
      auto conn = store::testing::open_db(profile_.roaming_dir());
      gate.arrive_and_wait();
      auto r = store::db_claim_todo_for_run(conn, todo, zir);
      ASSERT_TRUE(r) << r.error().text();
      claimed += *r ? 1 : 0;
    };
    std::thread a(claim);
    std::thread b(claim);
    a.join();
    b.join();
    EXPECT_EQ(claimed.load(), 1);
  }
}

TEST_F(MentionRoad, ABusyOwnerLeavesTheTodoQueued) {
  const std::string zir = make_zir("Coder");
  const std::string first =
      ok("create_zir_todo", {{"input", {{"owner_id", zir}, {"title", "a"}}}})["id"];
  const std::string second =
      ok("create_zir_todo", {{"input", {{"owner_id", zir}, {"title", "b"}}}})["id"];
  exec("UPDATE zir_todos SET status = 'in_progress' WHERE id = '" + first + "'");
  forget_events();
  std::optional<store::ZirTodo> todo;
  {
    auto conn = state_->db->lock_blocking();
    todo = *store::db_get_zir_todo(*conn, second);
  }
  auto outcome = run(activate_zir_todo(state_, *todo));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->busy);
  EXPECT_EQ(outcome->reply, kOwnerBusyMessage);
  EXPECT_EQ(rows("SELECT status FROM zir_todos WHERE id = '" + second + "'"),
            std::vector<std::string>{"todo"});
  // The todo already in progress is busy too, even with no other todo running.
  exec("UPDATE zir_todos SET status = 'done' WHERE id = '" + second + "'");
  {
    auto conn = state_->db->lock_blocking();
    todo = *store::db_get_zir_todo(*conn, first);
  }
  EXPECT_TRUE(run(activate_zir_todo(state_, *todo))->busy);
  EXPECT_TRUE(sent().empty());
  // A resumed todo whose owner is busy answers null and stays queued.
  exec("UPDATE zir_todos SET status = 'blocked', blocked_reason = 'x' WHERE id = '" + second + "'");
  EXPECT_TRUE(ok("resume_zir_todo", {{"id", second}}).is_null());
  EXPECT_EQ(
      rows("SELECT status || '|' || COALESCE(blocked_reason, '-') FROM zir_todos WHERE id = '" +
           second + "'"),
      std::vector<std::string>{"todo|-"});
}

// A late activation, as a pass that read the todo while it waited starts it: a todo that no
// longer waits is left as it is, with no run and no result.
TEST_F(MentionRoad, ALateActivationRunsOnlyATodoThatStillWaits) {
  const std::string p = make_pool();
  const std::string zir = make_zir("Coder");
  join(p, zir);
  reply_with("ran again");
  const std::string id =
      ok("create_zir_todo",
         {{"input", {{"owner_id", zir}, {"title", "t"}, {"pool_session_id", p}}}})["id"];
  std::optional<store::ZirTodo> as_read;
  {
    auto conn = state_->db->lock_blocking();
    as_read = *store::db_get_zir_todo(*conn, id);
  }
  ASSERT_EQ(as_read->status, "todo");
  for (const std::string status : {"done", "blocked", "cancelled", "needs_review"}) {
    SCOPED_TRACE(status);
    exec("UPDATE zir_todos SET status = '" + status + "', blocked_reason = 'why'");
    auto outcome = run(activate_zir_todo(state_, *as_read));
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(outcome->busy);
    EXPECT_FALSE(outcome->completed);
    EXPECT_EQ(rows("SELECT status || '|' || blocked_reason FROM zir_todos"),
              std::vector<std::string>{status + "|why"});
    EXPECT_EQ(rows("SELECT status FROM kois"), std::vector<std::string>{"idle"});
  }
  EXPECT_TRUE(fake.exec_log().empty());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pool_messages WHERE msg_type = 'result'"),
            std::vector<std::string>{"0"});
}

TEST(MentionText, CoordinatorMentionsStatusMarkersNamesAndPriority) {
  struct Direct {
    std::string text;
    bool direct;
    bool mentions;
  } direct[] = {
      {"  @!NERIVO: hi", true, true},           {"@!nerivox", false, false},
      {"@!nerivo\u2014go", true, true},         {"x\n\t@!Ondrelle", true, true},
      {"please @!ondrelle look", false, false}, {"ask @Ondrelle", false, true},
      {"ask @ONDRELLE", false, true},           {"@!ondrelle\r\nnext", true, true},
      {"@!ondrelle\uFF1Ago", true, true},       {"nothing", false, false},
  };
  for (const auto& c : direct) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_direct_coordinator_mention(c.text), c.direct);
    EXPECT_EQ(text_mentions_coordinator(c.text), c.mentions);
  }
  EXPECT_EQ(parse_project_status("  [PROJECTSTATUS] WAITING on x"), ProjectStatusMarker::kWaiting);
  EXPECT_EQ(parse_project_status("hi\n[ProjectStatus] waiting"), ProjectStatusMarker::kNone);
  EXPECT_EQ(parse_project_status("[ProjectStatus] ready_for_nerivo_reviewed"),
            ProjectStatusMarker::kReadyForReview);
  EXPECT_EQ(parse_project_status("[ProjectStatus] follow_up_needed"),
            ProjectStatusMarker::kFollowUpNeeded);

  EXPECT_EQ(zir_mention_names("@!Ava, and @!Bo: then @!Ava\uFF0C x@!Cy @!Dee. @! @!;"),
            (std::vector<std::string>{"Ava", "Bo", "Ava", "Dee."}));
  EXPECT_EQ(mention_priority("[Priority: low] and [Priority: high]"), "high");
  EXPECT_EQ(mention_priority("[priority: high]"), "medium");
  EXPECT_EQ(mention_priority("[Priority: urgent]"), "urgent");
}

}  // namespace
}  // namespace vv::pool
