// Which pool work costs a Zir run, in the built program through `velmora-work call`, with the
// scripted fake runtime standing in for the model: every started run is one paid request.
// The heartbeat stays off (its first pass is an interval away), so every run counted here was
// started by a message, a command or the end of an earlier run.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vv::pool
