// Work handed to a Zir directly: the mention line the dispatch posts into a pool, the todo it
// runs without a pool, and the cancel that flags only the runs it names.
#include <gtest/gtest.h>

#include "pool/pool_fixture.hpp"
#include "pool/pool_scripts.hpp"
#include "pool/zir_roster.hpp"
#include "support/wait.hpp"

namespace vv::pool {
namespace {

using testing::json;
using testing::PoolFixture;
using namespace std::chrono_literals;

class ZirDispatch : public PoolFixture {
 protected:
  // Scripts the fake runtime to answer a turn with this text, so a dispatched run can reach its
  // end and settled() can become true.
  void reply_with(const std::string& text) { fake.script(testing::answered_turn_script(text)); }
  // Waits until no todo is waiting or running any more.
  bool settled() {
    return test_support::wait_until(
        [&] {
          return rows("SELECT COUNT(*) FROM zir_todos WHERE status IN ('todo', 'in_progress')") ==
                 std::vector<std::string>{"0"};
        },
        30s);
  }
};

TEST_F(ZirDispatch, IntoAPoolPostsTheMentionLineAndLetsTheDispatchStartIt) {
  const std::string p = make_pool();
  const std::string zir = make_zir("Quill");
  join(p, zir);
  reply_with("ok");
  // The cases fix both the mention line and its metadata. A zero timeout drops the timeout tag
  // from the line but still writes 0 into metadata. An absent timeout writes null. The priority
  // defaults to medium.
  struct Case {
    json args;
    std::string content;
    std::string metadata;
  } cases[] = {
      {{{"timeoutSecs", 600}},
       "@!Quill [Priority: medium] [Execution timeout: 600s] fix it",
       R"({"target_zir":"Quill","priority":"medium","timeout_secs":600})"},
      {{{"timeoutSecs", 0}, {"priority", "urgent"}},
       "@!Quill [Priority: urgent] fix it",
       R"({"target_zir":"Quill","priority":"urgent","timeout_secs":0})"},
      {json::object(), "@!Quill [Priority: medium] fix it",
       R"({"target_zir":"Quill","priority":"medium","timeout_secs":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    exec("DELETE FROM pool_messages");
    exec("DELETE FROM zir_todos");
    json args = c.args;
    args["zirId"] = "Quill";
    args["task"] = "fix it";
    args["poolSessionId"] = p;
    // The reply text is fixed and carries no result message id, because the run started in the
    // pool answers later.
    EXPECT_EQ(ok("dispatch_zir_task", args),
              json::parse(R"({"success":true,"reply":"Task posted to pool. @!Quill has been )"
                          R"(delegated work.","result_message_id":null})"));
    // Only the earliest message is compared, since the run's own output may be appended after it.
    EXPECT_EQ(rows("SELECT sender_id || '|' || msg_type || '|' || content || '|' || metadata FROM "
                   "pool_messages ORDER BY id LIMIT 1"),
              std::vector<std::string>{"user|mention|" + c.content + "|" + c.metadata});
    // The dispatch made the todo from the line, as for a written mention.
    EXPECT_EQ(rows("SELECT owner_id || '|' || title FROM zir_todos"),
              std::vector<std::string>{zir + "|" + c.content});
    ASSERT_TRUE(settled());
  }
}

// Three paths for a name that matches no Zir. With a real pool, the mention line is still posted
// and its event sent. Without a pool, nothing is created. With a pool id that does not exist, the
// database's foreign key check fails and its message is returned.
TEST_F(ZirDispatch, AnUnknownZirIsReportedAfterItsLineWasPostedOrBeforeAnyTodo) {
  const std::string p = make_pool();
  EXPECT_EQ(err("dispatch_zir_task", {{"zirId", "ghost"}, {"task", "do"}, {"poolSessionId", p}}),
            "找不到人员：ghost");
  EXPECT_EQ(rows("SELECT content FROM pool_messages"),
            std::vector<std::string>{"@!ghost [Priority: medium] do"});
  // One pool_message event for this pool is awaited, showing that the line was announced as well
  // as stored.
  EXPECT_TRUE(wait_events("pool_message_" + p, 1));

  EXPECT_EQ(err("dispatch_zir_task", {{"zirId", "ghost"}, {"task", "do"}}), "找不到人员：ghost");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM zir_todos"), std::vector<std::string>{"0"});
  EXPECT_EQ(
      err("dispatch_zir_task", {{"zirId", "ghost"}, {"task", "do"}, {"poolSessionId", "nope"}}),
      "FOREIGN KEY constraint failed");
}

TEST_F(ZirDispatch, WithoutAPoolItRunsTheTodoAndAnswersWithTheRun) {
  const std::string zir = make_zir("Quill");
  reply_with("wrote notes.md");
  forget_events();
  // The Zir is named here by the first eight characters of its id, and the reply carries the run's
  // output text directly.
  EXPECT_EQ(ok("dispatch_zir_task", {{"zirId", zir.substr(0, 8)},
                                     {"task", "write notes"},
                                     {"priority", "high"},
                                     {"timeoutSecs", 45}}),
            (json{{"success", true}, {"reply", "wrote notes.md"}, {"result_message_id", nullptr}}));
  // The row records the given priority and timeout, assigned_by user, source_type corbelin and no
  // pool (shown as '-'). It is already done when the call returns.
  EXPECT_EQ(
      rows("SELECT owner_id || '|' || title || '|' || description || '|' || status || '|' || "
           "priority || '|' || assigned_by || '|' || source_type || '|' || task_timeout_secs "
           "|| '|' || COALESCE(pool_session_id, '-') FROM zir_todos"),
      std::vector<std::string>{zir + "|write notes|write notes|done|high|user|corbelin|45|-"});
  // Announced as created before it was claimed.
  std::vector<std::string> actions;
  for (auto& [name, payload] : sent()) {
    if (name == "zir_todo_updated" ||
        (name == "host://pool_event" && json::parse(payload)["kind"] == "todo_changed")) {
      actions.push_back(name + ":" + json::parse(payload)["action"].get<std::string>());
    }
  }
  ASSERT_GE(actions.size(), 3u);
  EXPECT_EQ(actions[0], "host://pool_event:created");
  EXPECT_EQ(actions[1], "zir_todo_updated:created");
  EXPECT_EQ(actions[2], "zir_todo_updated:claimed");

  // A failing run answers its error in the reply, not as a refusal.
  fake.script({{"exec", {{{"read_stdin", true}}, {{"stderr", "nope"}}, {{"exit", 2}}}}});
  // This time the Zir is named in full. The runtime's stderr and exit code are folded into the
  // reply text, with success false.
  EXPECT_EQ(ok("dispatch_zir_task", {{"zirId", "Quill"}, {"task", "again"}}),
            (json{{"success", false},
                  {"reply", "codex exec returned exit code 2: nope"},
                  {"result_message_id", nullptr}}));
}

// Each case registers five fresh runs, cancels, then compares the raised flags and the info lines
// logged under the pool target, one per raised flag.
TEST_F(ZirDispatch, CancelFlagsOnlyTheRunsItNames) {
  // (Zir, pool) of each run; its session is "zir_" + Zir + "_" + pool.
  const std::vector<std::pair<std::string, std::string>> owners{
      {"A", "P"}, {"A", "Q"}, {"A", ""}, {"AB", "P"}, {"B", "P"}};
  // An empty or absent poolSessionId flags every run of that Zir, the pool-less one included. A
  // named pool matches only that pool. The AB run is never flagged when A is named.
  struct Case {
    json args;
    std::vector<std::string> flagged;
    std::string error;
  } cases[] = {
      {{{"zirId", "A"}, {"poolSessionId", "P"}}, {"zir_A_P"}, ""},
      {{{"zirId", "A"}, {"poolSessionId", ""}}, {"zir_A_", "zir_A_P", "zir_A_Q"}, ""},
      {{{"zirId", "A"}}, {"zir_A_", "zir_A_P", "zir_A_Q"}, ""},
      {{{"zirId", "A"}, {"poolSessionId", "R"}},
       {},
       "No active task found for Zir 'A' in pool 'R'"},
      {{{"zirId", "C"}}, {}, "No active task found for Zir 'C'"},
      {{{"zirId", ""}}, {}, "No active task found for Zir ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // std::map keeps its keys sorted, so raised comes out in key order, matching the sorted
    // expected lists.
    std::map<std::string, state::CancelFlag> flags;
    for (const auto& [zir, pool] : owners) {
      flags[state::zir_session_id(zir, pool)] =
          run(state_->running_tasks->register_zir_run(zir, pool, ""));
    }
    // The log is cleared after registration so that only lines written by the cancel are compared.
    log_->clear();
    if (c.error.empty()) {
      EXPECT_TRUE(ok("cancel_zir_task", c.args).is_null());
    } else {
      EXPECT_EQ(err("cancel_zir_task", c.args), c.error);
    }
    std::vector<std::string> raised;
    std::vector<std::string> logged;
    for (const auto& [k, f] : flags) {
      if (f->load()) raised.push_back(k);
    }
    for (const auto& e : log_->at_least(log::Level::kInfo)) {
      if (e.target == kPoolTarget) logged.push_back(e.message);
    }
    EXPECT_EQ(raised, c.flagged);
    std::vector<std::string> expected_logs;
    for (const auto& k : c.flagged)
      expected_logs.push_back("Cancel flag set for Zir session '" + k + "'");
    EXPECT_EQ(logged, expected_logs);
    // The registry keeps its entries: the runs remove themselves when they end.
    EXPECT_EQ(run(state_->running_tasks->runs()).size(), owners.size());
    // Every run is released here so the next case starts from an empty registry.
    for (const auto& [session, flag] : flags) run(state_->running_tasks->release(flag));
  }
}

TEST_F(ZirDispatch, AMentionHandedInDirectlyPostsNothingAndSkipsTheChatsSenderRules) {
  const std::string p = make_pool();
  const std::string zir = make_zir("Quill");
  join(p, zir);
  reply_with("ok");
  EXPECT_EQ(ok("handle_pool_mention",
               {{"senderId", "user"}, {"poolSessionId", p}, {"content", "@!Quill look"}}),
            (json{{"dispatched", true}}));
  // Result messages are excluded because the started run may post one before this query runs.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pool_messages WHERE msg_type <> 'result'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT assigned_by || '|' || title FROM zir_todos"),
            std::vector<std::string>{"user|@!Quill look"});
  ASSERT_TRUE(settled());
  EXPECT_EQ(err("handle_pool_mention",
                {{"senderId", "user"}, {"poolSessionId", p}, {"content", "@!ghost x"}}),
            "找不到人员：ghost");
}

}  // namespace
}  // namespace vv::pool
