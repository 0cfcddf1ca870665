// Which pool work costs a Zir run, in the built program through `velmora-work call`, with the
// scripted fake runtime standing in for the model: every started run is one paid request.
// The heartbeat stays off (its first pass is an interval away), so every run counted here was
// started by a message, a command or the end of an earlier run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pool/fake_runs.hpp"
#include "pool/pool_program_fixture.hpp"
#include "pool/pool_scripts.hpp"
#include "support/fake_codex.hpp"
#include "support/wait.hpp"

namespace vv::pool {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test_support::wait_until;

class PoolPaidRuns : public testing::PoolProgramFixture {
 protected:
  size_t runs() { return testing::fake_runs(fake).started; }
  void say(const std::string& pool, const std::string& text) {
    call("send_pool_message",
         {{"input", {{"session_id", pool}, {"sender_id", "ondrelle"}, {"content", text}}}});
  }
  // How many heartbeat passes ended so far (the log of an earlier start may still be there).
  size_t passes() {
    const std::string log = log_text();
    const std::string line = "Heartbeat (internal) pass ended";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  // One heartbeat pass, to its end.
  void heartbeat() {
    const size_t before = passes();
    call("trigger_heartbeat");
    ASSERT_TRUE(wait_until([&] { return passes() == before + 1; }, 60s)) << log_text();
  }
  size_t inputs_holding(const std::string& text) {
    size_t n = 0;
    for (const auto& in : testing::fake_runs(fake).inputs) n += in.find(text) != std::string::npos;
    return n;
  }
  std::string statuses() {
    return row(
        "SELECT group_concat(status, ',') FROM (SELECT status FROM zir_todos ORDER BY "
        "created_at, rowid)");
  }
};

TEST_F(PoolPaidRuns, OneMessageNamingAZirTwiceRunsItOnce) {
  fake.script(testing::answered_turn_script("done once"));
  auto instance = start();
  const std::string zir = make_zir("Quill");
  const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
  // By name twice and once by id: one Zir, one todo, one run.
  say(pool, "@!Quill, @!Quill: @!" + zir + " build the page");
  ASSERT_TRUE(wait_until(
      [&] { return row("SELECT status FROM kois") == "idle" && statuses() == "done"; }, 30s))
      << statuses() << log_text();
  EXPECT_EQ(row("SELECT COUNT(*) FROM zir_todos"), "1");
  EXPECT_EQ(row("SELECT title FROM zir_todos"), "@!Quill, @!Quill: @!" + zir + " build the page");
  EXPECT_EQ(runs(), 1u);
  quit(*instance);
}

TEST_F(PoolPaidRuns, AZirOnVacationTakesNoWorkAndStaysOnVacation) {
  fake.script(testing::answered_turn_script("done"));
  auto instance = start();
  const std::string away = make_zir("Away");
  const std::string here = make_zir("Here");
  const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
  EXPECT_TRUE(call("set_zir_active", {{"id", away}, {"active", false}}).is_null());

  say(pool, "@!Away @!Here fix the header");
  ASSERT_TRUE(wait_until([&] { return statuses() == "done"; }, 30s)) << statuses() << log_text();
  EXPECT_EQ(row("SELECT owner_id FROM zir_todos"), here);
  EXPECT_EQ(row("SELECT status FROM kois WHERE id = '" + away + "'"), "offline");
  EXPECT_EQ(
      row("SELECT content || '|' || metadata FROM pool_messages WHERE sender_id = 'system'"),
      "Away 正在休假，不接受新任务。|{\"event\":\"zir_on_vacation\",\"zir_id\":\"" + away + "\"}");
  // Handed the task directly, or a board todo started by the user: still no run.
  EXPECT_EQ(
      call_raw("dispatch_zir_task", {{"zirId", "Away"}, {"task", "x"}, {"poolSessionId", pool}})
          .err,
      "Away 正在休假，不接受新任务。\n");
  const std::string todo =
      call("create_zir_todo", {{"input", {{"owner_id", away}, {"title", "later"}}}})["id"];
  EXPECT_EQ(call_raw("resume_zir_todo", {{"id", todo}}).err, "Away 正在休假，不接受新任务。\n");
  EXPECT_EQ(row("SELECT status FROM zir_todos WHERE id = '" + todo + "'"), "todo");
  EXPECT_EQ(row("SELECT status FROM kois WHERE id = '" + away + "'"), "offline");
  EXPECT_EQ(runs(), 1u);
  quit(*instance);
}

TEST_F(PoolPaidRuns, APausedPoolPaysForNothingUntilItsResumeRunsWhatCameMeanwhile) {
  fake.script(testing::answered_turn_script("HEARTBEAT_OK"));
  auto instance = start();
  const std::string zir = make_zir("Quill");
  const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
  EXPECT_TRUE(call("pause_pool_session", {{"id", pool}}).is_null());

  say(pool, "@!Quill write the notes");
  // A Zir's line that wakes the coordinator.
  call("send_pool_message", {{"input",
                              {{"session_id", pool},
                               {"sender_id", zir},
                               {"content", "@!ondrelle the notes need a decision"}}}});
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string log = log_text();
        return log.find("Zir todo left in the queue") != std::string::npos &&
               log.find("Ondrelle mention: pool is paused") != std::string::npos;
      },
      30s))
      << log_text();
  EXPECT_EQ(statuses(), "todo");
  EXPECT_EQ(row("SELECT status FROM kois"), "idle");
  EXPECT_EQ(runs(), 0u);

  EXPECT_TRUE(call("resume_pool_session", {{"id", pool}}).is_null());
  // The waiting todo and the waiting mention each get their one run.
  // A run logs its start before its input, so both inputs are waited for.
  ASSERT_TRUE(wait_until(
      [&] { return statuses() == "done" && testing::fake_runs(fake).inputs.size() == 2; }, 30s))
      << statuses() << " runs " << runs() << " "
      << row("SELECT COALESCE(blocked_reason, '-') FROM zir_todos") << log_text();
  EXPECT_EQ(runs(), 2u);
  const auto inputs = testing::fake_runs(fake).inputs;
  ASSERT_EQ(inputs.size(), 2u);
  const bool mention_answered = inputs[0].find("the notes need a decision") != std::string::npos ||
                                inputs[1].find("the notes need a decision") != std::string::npos;
  EXPECT_TRUE(mention_answered) << inputs[0] << "\n----\n" << inputs[1];
  quit(*instance);
}

// The second todo waits while the first runs; the first's end starts it, with no heartbeat.
TEST_F(PoolPaidRuns, AZirsQueuedTodosRunOneAfterAnother) {
  const auto gate = fake.dir / "gate";
  fake.script(test_support::FakeCodex::exec_answer("done", {.thread_id = "", .gate = gate}));
  auto instance = start();
  make_zir("Quill");
  const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
  say(pool, "@!Quill first");
  ASSERT_TRUE(wait_until([&] { return runs() == 1; }, 30s)) << log_text();
  say(pool, "@!Quill second");
  ASSERT_TRUE(wait_until(
      [&] { return log_text().find("Zir todo left in the queue") != std::string::npos; }, 30s));
  EXPECT_EQ(statuses(), "in_progress,todo");

  std::ofstream(gate) << "go";
  ASSERT_TRUE(wait_until([&] { return statuses() == "done,done"; }, 30s))
      << statuses() << log_text();
  EXPECT_EQ(runs(), 2u);
  const auto prompts = fake.exec_prompts();
  ASSERT_EQ(prompts.size(), 2u);
  quit(*instance);
}

TEST_F(PoolPaidRuns, AnArchivedPoolTakesNoBoardTodo) {
  fake.script(testing::answered_turn_script("done"));
  auto instance = start();
  const std::string zir = make_zir("Quill");
  const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
  EXPECT_TRUE(call("add_pool_member", {{"poolId", pool}, {"zirId", zir}}).is_null());
  const std::string todo =
      call("create_zir_todo",
           {{"input", {{"owner_id", zir}, {"title", "old"}, {"pool_session_id", pool}}}})["id"];
  EXPECT_TRUE(
      call("update_zir_todo", {{"input", {{"id", todo}, {"status", "blocked"}}}}).is_null());
  EXPECT_TRUE(call("archive_pool_session", {{"id", pool}}).is_null());

  const std::string refusal =
      "🗄 项目已归档。项目进入只读状态，Zir 不再接受新任务。\n";
  EXPECT_EQ(call_raw("create_zir_todo",
                     {{"input", {{"owner_id", zir}, {"title", "new"}, {"pool_session_id", pool}}}})
                .err,
            refusal);
  EXPECT_EQ(call_raw("resume_zir_todo", {{"id", todo}}).err, refusal);
  EXPECT_EQ(statuses(), "blocked");
  EXPECT_EQ(runs(), 0u);
  quit(*instance);
}

// A board todo outside every pool only records the work: no start of the program and no patrol
// runs it; the user's resume does.
TEST_F(PoolPaidRuns, ABoardTodoOutsideEveryPoolRunsOnlyWhenTheUserStartsIt) {
  fake.script(testing::answered_turn_script("notes written"));
  auto first = start();
  const std::string zir = make_zir("Quill");
  const std::string waiting =
      call("create_zir_todo", {{"input", {{"owner_id", zir}, {"title", "write notes"}}}})["id"];
  const std::string started =
      call("create_zir_todo", {{"input", {{"owner_id", zir}, {"title", "file notes"}}}})["id"];
  quit(*first);

  auto again = start();
  EXPECT_TRUE(call("resume_zir_todo", {{"id", started}}).is_null());
  EXPECT_EQ(row("SELECT status FROM zir_todos WHERE id = '" + started + "'"), "done");
  EXPECT_EQ(row("SELECT status FROM zir_todos WHERE id = '" + waiting + "'"), "todo");
  EXPECT_EQ(row("SELECT status FROM kois WHERE id = '" + zir + "'"), "idle");
  EXPECT_EQ(runs(), 1u);
  quit(*again);
}

// A todo that can never run (its owner is no Zir, as an older program let the board store, or
// its Zir is on vacation) starts nothing, so the heartbeat reports no recovery and pays no
// turn, also after a restart.
TEST_F(PoolPaidRuns, ABoardTodoThatCannotRunCostsNoHeartbeatTurnAlsoAfterARestart) {
  fake.script(testing::answered_turn_script("HEARTBEAT_OK"));
  auto first = start();
  const std::string away = make_zir("Away");
  const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
  EXPECT_TRUE(call("add_pool_member", {{"poolId", pool}, {"zirId", away}}).is_null());
  // The heartbeat prompt is seen once: that global turn is owed whatever the board holds.
  heartbeat();
  ASSERT_TRUE(wait_until([&] { return testing::fake_runs(fake).inputs.size() == 1; }, 30s));

  EXPECT_TRUE(call("set_zir_active", {{"id", away}, {"active", false}}).is_null());
  call(
      "create_zir_todo",
      {{"input", {{"owner_id", away}, {"title", "after the holiday"}, {"pool_session_id", pool}}}});
  exec_sql(
      "INSERT INTO zir_todos (id, owner_id, title, description, status, priority, assigned_by, "
      "pool_session_id, source_type, created_at, updated_at) VALUES ('old-user-todo', 'user', "
      "'sign the contract', '', 'todo', 'medium', 'user', '" +
      pool + "', 'user', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  heartbeat();
  heartbeat();
  quit(*first);

  auto again = start();
  heartbeat();
  EXPECT_EQ(statuses(), "todo,todo");
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(inputs_holding("Mechanical recovery"), 0u);
  quit(*again);
}

// What the global turn was told of the recovery is remembered across a restart: the same report
// is not paid for again.
TEST_F(PoolPaidRuns, ARecoveryReportIsPaidForOnceAlsoAcrossARestart) {
  // Every run waits for the gate.
  const auto gate = fake.dir / "gate";
  std::ofstream(gate) << "open";
  fake.script(
      test_support::FakeCodex::exec_answer("HEARTBEAT_OK", {.thread_id = "", .gate = gate}));
  auto first = start();
  const std::string zir = make_zir("Quill");
  const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
  EXPECT_TRUE(call("add_pool_member", {{"poolId", pool}, {"zirId", zir}}).is_null());
  const json todo = {{"input", {{"owner_id", zir}, {"title", "tidy"}, {"pool_session_id", pool}}}};
  heartbeat();
  ASSERT_EQ(runs(), 1u);

  // Both runs wait at the gate, so the Zir's result is no news for this pass yet: the Zir's
  // run, and the global turn told of it.
  std::filesystem::remove(gate);
  call("create_zir_todo", todo);
  size_t before = passes();
  call("trigger_heartbeat");
  ASSERT_TRUE(wait_until([&] { return runs() == 3; }, 30s)) << log_text();
  std::ofstream(gate) << "open";
  ASSERT_TRUE(wait_until([&] { return statuses() == "done" && passes() == before + 1; }, 30s))
      << statuses() << log_text();
  const std::string report =
      "## Mechanical Recovery Actions\n- Mechanical recovery activated 1 pending todo(s) in pool "
      "'P'.";
  ASSERT_TRUE(wait_until([&] { return inputs_holding(report) == 1; }, 30s));
  // The Zir's result is news for the pool's coordinator: its turn comes at the next pass.
  heartbeat();
  ASSERT_EQ(runs(), 4u);
  quit(*first);

  std::filesystem::remove(gate);
  auto again = start();
  call("create_zir_todo", todo);
  before = passes();
  call("trigger_heartbeat");
  // The Zir's run waits at the gate; the pass owes no global turn for the same report.
  ASSERT_TRUE(wait_until([&] { return runs() == 5; }, 30s)) << log_text();
  EXPECT_TRUE(wait_until([&] { return passes() == before + 1 || runs() > 5; }, 60s));
  EXPECT_EQ(runs(), 5u);
  std::ofstream(gate) << "open";
  ASSERT_TRUE(wait_until([&] { return statuses() == "done,done" && passes() == before + 1; }, 30s))
      << statuses();
  quit(*again);
  EXPECT_EQ(inputs_holding(report), 1u);
}

TEST_F(PoolPaidRuns, ABoardTodoNeedsAnOwnerThatCanRunIt) {
  auto instance = start();
  const std::string zir = make_zir("Quill");
  EXPECT_TRUE(call("set_zir_active", {{"id", zir}, {"active", false}}).is_null());
  struct Case {
    std::string owner;
    std::string error;  // empty: stored
  } cases[] = {
      {"user", "待办不能交给 user：用户在项目中以 Ondrelle 身份协作，请把待办交给一名人员。\n"},
      {"ghost", "找不到人员：ghost\n"},
      {zir, ""},  // on vacation: back later, its todo waits
      {"ondrelle", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    auto r = call_raw("create_zir_todo", {{"input", {{"owner_id", c.owner}, {"title", "t"}}}});
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_EQ(row("SELECT group_concat(owner_id) FROM (SELECT owner_id FROM zir_todos ORDER BY "
                "owner_id)"),
            zir < std::string("ondrelle") ? zir + ",ondrelle" : "ondrelle," + zir);
  EXPECT_EQ(runs(), 0u);
  quit(*instance);
}

// A mention or a dispatched task into a paused pool makes its todo, which waits: the pool is
// told so, and so is the one who dispatched it.
TEST_F(PoolPaidRuns, APausedPoolSaysThatItsNewWorkWaits) {
  fake.script(testing::answered_turn_script("done"));
  auto instance = start();
  make_zir("Quill");
  const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
  EXPECT_TRUE(call("pause_pool_session", {{"id", pool}}).is_null());
  const std::string waits = "项目已暂停，任务保留在待办队列，恢复后执行。";
  const auto lines = [&] {
    return row("SELECT COUNT(*) FROM pool_messages WHERE sender_id = 'system' AND content = '" +
               waits + "'");
  };

  say(pool, "@!Quill write the notes");
  ASSERT_TRUE(wait_until([&] { return lines() == "1"; }, 30s)) << log_text();
  const json reply = call("dispatch_zir_task",
                          {{"zirId", "Quill"}, {"task", "file them"}, {"poolSessionId", pool}});
  EXPECT_EQ(reply, json({{"success", false}, {"reply", waits}, {"result_message_id", nullptr}}));
  EXPECT_EQ(lines(), "2");
  EXPECT_EQ(row("SELECT metadata FROM pool_messages WHERE content = '" + waits + "' LIMIT 1"),
            R"({"event":"queued_while_paused"})");
  EXPECT_EQ(statuses(), "todo,todo");
  EXPECT_EQ(runs(), 0u);

  EXPECT_TRUE(call("resume_pool_session", {{"id", pool}}).is_null());
  ASSERT_TRUE(wait_until([&] { return statuses() == "done,done"; }, 30s)) << statuses();
  EXPECT_EQ(runs(), 2u);
  quit(*instance);
}

}  // namespace
}  // namespace vv::pool
