// The consolidation task: its template, its refresh at every start and by its commands, and
// the session-focused consolidation command.
#include "scheduler/consolidation_task.hpp"

#include <gtest/gtest.h>

#include "app/startup_registration.hpp"
#include "scheduler/scheduler_fixture.hpp"
#include "store/scheduled_task_store.hpp"
#include "store/stale_state_store.hpp"
#include "util/utf8.hpp"

namespace vv::scheduler {
namespace {

using testing::json;
using testing::SchedulerTest;

class ConsolidationTaskTest : public SchedulerTest {
 protected:
  // Schedule and status of every task with that name, oldest first. The number of entries shows
  // whether a call made a second task.
  std::vector<std::string> consolidation_rows() {
    return rows(
        "SELECT cron_expression || '|' || status FROM scheduled_tasks WHERE name = "
        "'Memory Consolidation' ORDER BY created_at");
  }
  // What the setup hook does at every start, after the managed states are registered.
  void start_up() {
    // Runs are marked interrupted before the list is read, so listed tasks carry the updated run
    // status. A failed list gives an empty vector, so the start registers nothing instead of
    // failing.
    auto tasks = with_db([](store::Connection& c) {
      (void)store::db_mark_interrupted_task_runs(c);
      return store::db_list_scheduled_tasks(c).value_or(std::vector<store::ScheduledTask>{});
    });
    run(app::register_stored_tasks(std::move(tasks), *shell_));
  }
};

TEST_F(ConsolidationTaskTest, TheFirstCallMakesTheTaskFromItsTemplate) {
  const json task = ok("ensure_memory_consolidation_task", json::object());
  EXPECT_EQ(task["name"], "Memory Consolidation");
  EXPECT_EQ(task["status"], "active");
  EXPECT_EQ(task["cron_expression"], "0 4 * * *");
  EXPECT_EQ(task["description"],
            "Background consolidation of recent sessions, task spines, and durable memories.");
  EXPECT_EQ(task["notify_targets_json"], nullptr);
  const std::string prompt = task["task_prompt"];
  EXPECT_TRUE(
      prompt.starts_with("[template:memory_consolidation]\nYou are running Tormalind's "
                         "background memory consolidation pass.\n"));
  EXPECT_TRUE(prompt.ends_with("any recall/reminder worth showing.\n"));
  // The prompt's length is counted in Unicode scalar values. Together with its start and end, this
  // pins the template text.
  EXPECT_EQ(utf8::count_scalars(prompt), 915u);
  EXPECT_EQ(prompt, consolidation_prompt());
  // Creating the task also registers a cron job for it.
  EXPECT_TRUE(job_of(task["id"]));
}

TEST_F(ConsolidationTaskTest, RefreshesResetTheScheduleAndTheStatusOfTheNewestTaskOfThatName) {
  const std::string id = ok("ensure_memory_consolidation_task", json::object())["id"];
  struct Step {
    const char* name;
    json args;
    std::string answer_cron;  // empty: refused
  };
  // Steps run in order against one task. The refused step is checked against the schedule the step
  // before it left. Whitespace-only and null schedules both mean the default.
  const std::vector<Step> steps = {
      {"another five-field schedule", {{"cronExpression", "30 5 * * 1"}}, "30 5 * * 1"},
      {"a six-field schedule is refused", {{"cronExpression", "0 30 5 * * 1"}}, ""},
      {"a blank schedule is the default", {{"cronExpression", " \t"}}, "0 4 * * *"},
      {"null is the default", {{"cronExpression", nullptr}}, "0 4 * * *"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.answer_cron.empty()) {
      EXPECT_EQ(err("ensure_memory_consolidation_task", s.args),
                "Invalid cron expression '0 30 5 * * 1': must have 5 parts (minute hour day "
                "month weekday)");
      EXPECT_EQ(consolidation_rows(), std::vector<std::string>{"30 5 * * 1|active"});
      continue;
    }
    const json task = ok("ensure_memory_consolidation_task", s.args);
    // The id stays the same on every step, so a refresh updates the task and never adds one.
    EXPECT_EQ(task["id"], id);
    EXPECT_EQ(task["cron_expression"], s.answer_cron);
  }
  // A paused task with a changed prompt is made active with the template again.
  exec("UPDATE scheduled_tasks SET status = 'paused', task_prompt = 'mine', description = 'd'");
  const json refreshed = ok("ensure_memory_consolidation_task", json::object());
  EXPECT_EQ(refreshed["status"], "active");
  EXPECT_EQ(refreshed["task_prompt"], consolidation_prompt());
  EXPECT_EQ(refreshed["description"], "d");

  // Of two tasks of that name only the newer one is refreshed.
  exec(
      "INSERT INTO scheduled_tasks (id, name, cron_expression, task_prompt, status, run_count, "
      "created_at) VALUES ('newer', 'Memory Consolidation', '1 1 * * *', 'p', 'paused', 0, "
      "'2030-01-01T00:00:00+00:00')");
  // The refresh picks the row with the later created_at, not the first one made.
  EXPECT_EQ(ok("ensure_memory_consolidation_task", json::object())["id"], "newer");
  EXPECT_EQ(consolidation_rows(),
            (std::vector<std::string>{"0 4 * * *|active", "0 4 * * *|active"}));
  // The older row already had the default schedule and active status from the previous refresh.
  // Matching rows therefore do not show that both were touched now.
  EXPECT_EQ(task_row(id, "status"), "active");
}

TEST_F(ConsolidationTaskTest, EveryStartLeavesOneTaskOnTheDefaultScheduleAndNoRunLeftRunning) {
  // Even on an empty database, the start leaves exactly one consolidation task on the default
  // schedule.
  start_up();
  EXPECT_EQ(consolidation_rows(), std::vector<std::string>{"0 4 * * *|active"});
  const std::string id = rows("SELECT id FROM scheduled_tasks")[0];
  (void)ok("ensure_memory_consolidation_task", {{"cronExpression", "15 3 * * *"}});
  // Every row is marked as having a run left running. Then a paused task with a finished run is
  // added, as a row the restart must not change.
  exec("UPDATE scheduled_tasks SET last_run_status = 'running'");
  exec(
      "INSERT INTO scheduled_tasks (id, name, cron_expression, task_prompt, status, run_count, "
      "created_at, last_run_status) VALUES ('paused', 'p', '* * * * *', 'p', 'paused', 1, "
      "'2026-01-01T00:00:00+00:00', 'success')");
  // Cleared so that only the second start's log lines are compared.
  log_->clear();

  // A restart: the registry of jobs is rebuilt from nothing.
  state_->task_jobs->lock_blocking()->clear();
  start_up();
  // The restart puts the custom schedule back to the default.
  EXPECT_EQ(consolidation_rows(), std::vector<std::string>{"0 4 * * *|active"});
  EXPECT_EQ(task_row(id, "last_run_status"), "interrupted");
  // Only a run left "running" becomes interrupted. The paused task keeps "success" and gets no
  // cron job.
  EXPECT_EQ(task_row("paused", "last_run_status"), "success");
  EXPECT_TRUE(job_of(id));
  EXPECT_FALSE(job_of("paused"));
  EXPECT_EQ(logged(store::kStoreDbTarget),
            std::vector<std::string>{
                "Startup recovery: marked 1 scheduled task run(s) left running as interrupted"});
}

TEST_F(ConsolidationTaskTest, RunNowAnswersAtOnceAndTheRunIsAConsolidationRun) {
  fake.script(reply_script("kept two facts"));
  // The command answers before the run ends, so the test waits for the final status event.
  EXPECT_EQ(ok("run_memory_consolidation_now", json::object()),
            "Task 'Memory Consolidation' triggered manually");
  const std::string id = rows("SELECT id FROM scheduled_tasks")[0];
  ASSERT_TRUE(wait_for_runs(id, 1));
  EXPECT_EQ(task_row(id, "run_count || '|' || last_run_status"), "1|no_change");
  const auto input = inputs().back();
  EXPECT_NE(input.find("\n\n## Consolidation Snapshot\n"), std::string::npos);
  // The input holds the consolidation snapshot after a blank line and ends with the prompt.
  EXPECT_TRUE(input.ends_with("\n\n" + consolidation_prompt())) << input;
  // Run-now checks a given schedule the same way as the ensure command.
  EXPECT_EQ(err("run_memory_consolidation_now", {{"cronExpression", "* *"}}),
            "Invalid cron expression '* *': must have 5 parts (minute hour day month weekday)");
}

TEST_F(ConsolidationTaskTest, ASessionFocusedRunPutsBothSnapshotsBeforeThePrompt) {
  // A whitespace-only session id counts as missing, and refusing it creates no task.
  EXPECT_EQ(err("trigger_memory_consolidation_for_session", {{"sessionId", " \n"}}),
            "session_id is required");
  EXPECT_EQ(rows("SELECT count(*) FROM scheduled_tasks"), std::vector<std::string>{"0"});
  (void)ok("ensure_memory_consolidation_task", {{"cronExpression", "15 3 * * *"}});
  exec(
      "INSERT INTO sessions (id, title, status, source, created_at, updated_at) VALUES "
      "('s1', 'Chat', 'idle', 'chat', '2026-12-14T08:00:00+00:00', "
      "'2026-12-14T08:00:00+00:00')");
  fake.script(failing_script());
  const json answer = ok("trigger_memory_consolidation_for_session", {{"sessionId", "s1"}});
  const std::string id = rows("SELECT id FROM scheduled_tasks")[0];
  EXPECT_EQ(answer, id);
  // Triggering for a session also puts the schedule back to the default.
  EXPECT_EQ(task_row(id, "cron_expression"), "0 4 * * *");
  ASSERT_TRUE(wait_for_runs(id, 1));
  EXPECT_EQ(task_row(id, "last_run_status"), "failed");
  const auto input = inputs().back();
  const auto consolidation = input.find("## Consolidation Snapshot\n");
  const auto focused = input.find(
      "\n\n## Session-focused Consolidation Snapshot\n"
      "### Target Session (s1)\n- Chat [chat] msgs=0");
  ASSERT_NE(consolidation, std::string::npos);
  ASSERT_NE(focused, std::string::npos);
  // The general snapshot comes before the session-focused one. A trailer with the session id
  // follows the prompt.
  EXPECT_LT(consolidation, focused);
  EXPECT_TRUE(input.ends_with("\n\n" + consolidation_prompt() +
                              "\n\n[triggered_by=session_finalize session_id=s1]"))
      << input;
}

}  // namespace
}  // namespace vv::scheduler
