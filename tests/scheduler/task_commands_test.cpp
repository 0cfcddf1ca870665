// The scheduled-task commands and their cron jobs under the manual clock, with runs against
// the scripted fake runtime's "exec" mode.
#include "scheduler/task_commands.hpp"

#include <gtest/gtest.h>

#include "platform/cron_scheduler.hpp"
#include "scheduler/cron_fields.hpp"
#include "scheduler/scheduler_fixture.hpp"

namespace vv::scheduler {
namespace {

using testing::json;
using testing::SchedulerTest;
using namespace std::chrono_literals;

// Adds helpers over SchedulerTest: create builds the create_task arguments and returns the id of
// the successful reply, and registered_line gives the log line expected when a task gets its job.
class TaskCommandsTest : public SchedulerTest {
 protected:
  std::string create(const std::string& cron, const std::string& name = "Digest",
                     json extra = json::object()) {
    json args = {{"name", name}, {"cronExpression", cron}, {"taskPrompt", "summarise"}};
    // update lets extra add keys such as notifyTargets, or replace the defaults above, since
    // json::update overwrites keys that are present in both.
    args.update(extra);
    return ok("create_task", args)["id"];
  }
  // Reads the job the task holds at the moment of the call, so it must be taken right after
  // create, before any update re-registers the task under a new job id.
  std::string registered_line(const std::string& id) {
    return "Scheduled task " + id + " registered as job " + job_of(id)->to_string();
  }
};

// The name is given with spaces around it; the session title below shows it trimmed, after the
// scheduled-task prefix.
TEST_F(TaskCommandsTest, AnEveryMinuteTaskFiresEachMinuteAndRecordsItsRuns) {
  fake.script(reply_script("digest sent"));
  const std::string id = create("* * * * *", "  Daily digest ");
  ASSERT_TRUE(job_of(id));
  const std::string registered = registered_line(id);

  // Moving the clock a minute makes the every-minute job fire once, at the next whole minute after
  // the fixture's start time.
  tick(60s);
  ASSERT_TRUE(wait_for_runs(id, 1));
  EXPECT_EQ(task_row(id, "run_count || '|' || last_run_status || '|' || last_run_at"),
            "1|success|2026-12-14T09:01:00+00:00");
  // A run announces running, then a final event that carries an error key; on success that error
  // is null.
  EXPECT_EQ(statuses(id), (std::vector<json>{{{"status", "running"}},
                                             {{"status", "success"}, {"error", nullptr}}}));
  // Each task gets one session, whose id is "sched_" followed by the task id and whose source
  // marks it as a scheduled task.
  EXPECT_EQ(rows("SELECT id || '|' || title || '|' || source || '|' || status FROM sessions"),
            std::vector<std::string>{"sched_" + id + "|[定时] Daily digest|scheduled_task|idle"});
  EXPECT_EQ(rows("SELECT role || ':' || content FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"user:summarise", "assistant:digest sent"}));
  // The prompt reaches the fake runtime last, after the channel block and the background block
  // that names the task id.
  const auto input = inputs().at(0);
  EXPECT_NE(input.find("\n\n<tormalind_channel>scheduler</tormalind_channel>\n\n"
                       "<tormalind_background_context>\n这是 Tormalind 定时任务。任务 ID：" +
                       id + "。\n</tormalind_background_context>\n\nsummarise"),
            std::string::npos)
      << input;
  // Besides the status events, each run publishes on a stream of its own, named after the task id.
  bool on_task_stream = false;
  for (const auto& e : events()) on_task_stream |= e.name == "scheduler_task_" + id;
  EXPECT_TRUE(on_task_stream);
  // The run's row is written before its last log line: wait for that line, so that the next
  // run's lines come after it.
  const std::string completed =
      "Scheduled task " + id + " completed through codex exec (success=true)";
  // Waiting for the first completed line keeps the second run's log lines from mixing with the
  // first's, so the full list below can be compared in order.
  ASSERT_TRUE(wait_for_line(completed, 1));

  // The second minute fires the same job again; run_count and last_run_at advance by one run and
  // one minute.
  tick(60s);
  ASSERT_TRUE(wait_for_runs(id, 2));
  ASSERT_TRUE(wait_for_line(completed, 2));
  EXPECT_EQ(task_row(id, "run_count || '|' || last_run_status || '|' || last_run_at"),
            "2|success|2026-12-14T09:02:00+00:00");
  const std::vector<std::string> expected = {
      registered,
      "Running scheduled task: " + id,
      "Executing scheduled task with codex exec: " + id,
      "Scheduled task " + id + " completed through codex exec (success=true)",
      "Running scheduled task: " + id,
      "Executing scheduled task with codex exec: " + id,
      "Scheduled task " + id + " completed through codex exec (success=true)"};
  // The log was never cleared, so the registration line from create comes first, followed by three
  // lines for each run.
  EXPECT_EQ(scheduler_lines(), expected);
}

// The field count splits on any whitespace (runs of spaces, tabs, a trailing newline, the
// ideographic space U+3000), and the accepted text is stored exactly as given, spaces and all.
TEST_F(TaskCommandsTest, CreateCountsFiveFieldsAndStoresTheTextAsGiven) {
  struct Case {
    std::string cron;
    bool accepted;
  };
  const std::vector<Case> cases = {{"0 4 * * *", true},      {"0  4 * *  *", true},
                                   {"0\t4 * *\t*", true},    {" 0 4 * * * \n", true},
                                   {"0 4\u3000* * *", true}, {"0 0 4 * * *", false},
                                   {"0 4 * *", false},       {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cron);
    json args = {{"name", "n"}, {"cronExpression", c.cron}, {"taskPrompt", "p"}};
    if (!c.accepted) {
      // Six fields, four fields and the empty text are refused with this message, which quotes the
      // text unchanged.
      EXPECT_EQ(err("create_task", args),
                "Invalid cron expression '" + c.cron +
                    "': must have 5 parts (minute hour day month weekday)");
      continue;
    }
    const json task = ok("create_task", args);
    EXPECT_EQ(task["cron_expression"], c.cron);
    EXPECT_EQ(task_row(task["id"], "cron_expression"), c.cron);
  }
  // Only the five accepted cases leave a row, so a refused create stores nothing.
  EXPECT_EQ(rows("SELECT count(*) FROM scheduled_tasks"), std::vector<std::string>{"5"});
}

TEST_F(TaskCommandsTest, ANewTaskIsActiveWithoutRunsAndItsJobFiresInUtc) {
  const json task = ok("create_task", {{"name", "n"},
                                       {"description", ""},
                                       {"cronExpression", "0 4 * * *"},
                                       {"taskPrompt", "p"},
                                       {"notifyTargets", json::array()}});
  const std::vector<std::string> keys = {"id",          "name",
                                         "description", "cron_expression",
                                         "task_prompt", "notify_targets_json",
                                         "status",      "last_run_status",
                                         "run_count",   "last_run_at",
                                         "next_run_at", "created_at"};
  std::vector<std::string> seen;
  // ordered_json keeps the keys in the order the reply gives them, so this checks the listed field
  // order as well as the set of fields.
  const auto listed = nlohmann::ordered_json::parse(ok_text("list_tasks", json::object()));
  for (const auto& [k, v] : listed["tasks"][0].items()) seen.push_back(k);
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(task["status"], "active");
  EXPECT_EQ(task["run_count"], 0);
  EXPECT_EQ(task["description"], "");
  // An empty notifyTargets array on create is stored as NULL, not as "[]"; the SQL check below
  // confirms it.
  EXPECT_EQ(task["notify_targets_json"], nullptr);
  EXPECT_EQ(task["last_run_status"], nullptr);
  EXPECT_EQ(task["last_run_at"], nullptr);
  EXPECT_EQ(task["created_at"], "2026-12-14T09:00:00Z");
  // The generated id is 36 characters long.
  EXPECT_EQ(std::string(task["id"]).size(), 36u);
  EXPECT_EQ(task_row(task["id"], "notify_targets_json IS NULL"), "1");
  auto job = job_of(task["id"]);
  ASSERT_TRUE(job);
  // The five-field expression gets a zero seconds field and is read in UTC, so the next firing is
  // 04:00 UTC on the next day, since the clock has already passed 04:00 on its own day.
  EXPECT_EQ(state_->scheduler->next_due(*job), parse_rfc3339("2026-12-15T04:00:00Z"));

  const json with_targets = ok("create_task", {{"name", "t"},
                                               {"cronExpression", "0 4 * * *"},
                                               {"taskPrompt", "p"},
                                               {"notifyTargets", {"wechat:a", "wecom:b"}}});
  // A non-empty target list is stored as compact JSON text, with no spaces.
  EXPECT_EQ(with_targets["notify_targets_json"], "[\"wechat:a\",\"wecom:b\"]");
  const json list = ok("list_tasks", json::object());
  EXPECT_EQ(list["total"], 2);
  EXPECT_EQ(list["tasks"].size(), 2u);
}

TEST_F(TaskCommandsTest, AnEmptyListAnswersNoTasks) {
  // With no tasks the reply is exactly this text: tasks before total, an empty array and zero.
  EXPECT_EQ(ok_text("list_tasks", json::object()), "{\"tasks\":[],\"total\":0}");
}

// Every update first removes the task's current job, then registers a new one only if the stored
// status is exactly "active".
TEST_F(TaskCommandsTest, UpdatesReRegisterActiveTasksAndRemoveTheJobsOfOthers) {
  const std::string id = create("0 4 * * *", "n", {{"notifyTargets", {"a"}}});
  auto first = *job_of(id);
  struct Step {
    const char* name;
    json args;
    bool has_job;
  };
  const std::vector<Step> steps = {
      {"paused", {{"status", "paused"}}, false},
      {"letter case differs", {{"status", "Active"}}, false},
      {"active again", {{"status", "active"}}, true},
      {"nothing but the id", json::object(), true},
      {"seconds first", {{"cronExpression", "*/30 * * * * *"}}, true},
  };
  std::optional<platform::CronJobId> previous = first;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    json args = s.args;
    args["taskId"] = id;
    EXPECT_EQ(ok_text("update_task", args), "null");
    auto job = job_of(id);
    EXPECT_EQ(job.has_value(), s.has_job);
    // Re-registering always yields a new job id, even when the update changes nothing.
    if (job && previous) {
      EXPECT_NE(*job, *previous);
    }
    // The removal line is checked only when a job existed; it is either last or just before the
    // new job's registration line.
    if (previous) {
      const auto removed = "Removed scheduled job " + previous->to_string() + " for task " + id;
      EXPECT_EQ(scheduler_lines().back() == removed || scheduler_lines().end()[-2] == removed,
                true);
    }
    previous = job;
  }
  EXPECT_EQ(state_->scheduler->next_due(*previous), parse_rfc3339("2026-12-14T09:00:30Z"));
  EXPECT_EQ(task_row(id, "cron_expression || '|' || status || '|' || notify_targets_json"),
            "*/30 * * * * *|active|[\"a\"]");
  // A paused task is still listed and still runs by hand.
  EXPECT_EQ(ok_text("update_task",
                    {{"taskId", id}, {"status", "paused"}, {"notifyTargets", json::array()}}),
            "null");
  // On update an empty target array is stored as "[]", unlike create, which stores NULL.
  EXPECT_EQ(task_row(id, "status || '|' || notify_targets_json"), "paused|[]");
  EXPECT_EQ(ok("list_tasks", json::object())["total"], 1);
  fake.script(reply_script("ok"));
  // A manual run ignores the status, so the paused task still runs.
  EXPECT_EQ(ok("run_task_now", {{"taskId", id}}), "Task 'n' triggered manually");
  ASSERT_TRUE(wait_for_runs(id, 1));
  EXPECT_EQ(task_row(id, "last_run_status"), "success");
  // Updating an unknown id answers null without error and creates no job.
  EXPECT_EQ(ok_text("update_task", {{"taskId", "no-such-task"}, {"name", "x"}}), "null");
  EXPECT_FALSE(job_of("no-such-task"));
}

// Update does not check the field count; the four-field text gets no seconds field, and the
// scheduler refuses it.
TEST_F(TaskCommandsTest, AnExpressionTheSchedulerRefusesLeavesTheTaskStoredWithoutAJob) {
  const std::string id = create("0 4 * * *");
  // Clearing the log leaves only this update's lines: the old job's removal, then the failed
  // registration.
  log_->clear();
  EXPECT_EQ(ok_text("update_task", {{"taskId", id}, {"cronExpression", "0 4 * *"}}), "null");
  EXPECT_FALSE(job_of(id));
  const auto lines = scheduler_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Removed scheduled job ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Failed to register task " + id + " in scheduler: "))
      << lines[1];
  // The refused expression stays in the row even though the task has no job.
  EXPECT_EQ(task_row(id, "cron_expression"), "0 4 * *");
}

TEST_F(TaskCommandsTest, DeleteRemovesTheJobThenTheRowAndUnknownIdsAreNoError) {
  const std::string id = create("0 4 * * *");
  const auto job = *job_of(id);
  const auto jobs_before = state_->scheduler->job_count();
  log_->clear();
  EXPECT_EQ(ok_text("delete_task", {{"taskId", id}}), "null");
  EXPECT_EQ(state_->scheduler->job_count(), jobs_before - 1);
  EXPECT_EQ(scheduler_lines(), std::vector<std::string>{"Removed scheduled job " + job.to_string() +
                                                        " for task " + id});
  EXPECT_EQ(task_row(id, "id"), "<none>");
  log_->clear();
  // A second delete of the same id answers null and logs nothing.
  EXPECT_EQ(ok_text("delete_task", {{"taskId", id}}), "null");
  EXPECT_TRUE(scheduler_lines().empty());
}

TEST_F(TaskCommandsTest, AStoreFailureIsAnsweredAndLeavesTheJobsAlone) {
  const std::string id = create("0 4 * * *", "before");
  const auto job = *job_of(id);
  // The trigger makes only the status statement fail, which shows how much of a partial update
  // stays written.
  exec(
      "CREATE TRIGGER no_status BEFORE UPDATE OF status ON scheduled_tasks BEGIN "
      "SELECT RAISE(ABORT, 'status is locked'); END");
  EXPECT_EQ(err("update_task", {{"taskId", id}, {"name", "after"}, {"status", "paused"}}),
            "status is locked");
  // The fields before the failing statement stay written; the job is not touched.
  EXPECT_EQ(task_row(id, "name || '|' || status"), "after|active");
  EXPECT_EQ(job_of(id), job);

  const auto jobs = state_->scheduler->job_count();
  exec(
      "CREATE TRIGGER no_tasks BEFORE INSERT ON scheduled_tasks BEGIN "
      "SELECT RAISE(ABORT, 'no new tasks'); END");
  EXPECT_EQ(
      err("create_task", {{"name", "n"}, {"cronExpression", "* * * * *"}, {"taskPrompt", "p"}}),
      "no new tasks");
  // A create whose insert fails adds no job, so the row is written before the job is registered.
  EXPECT_EQ(state_->scheduler->job_count(), jobs);
}

TEST_F(TaskCommandsTest, ManualRunsNeedAStoredTask) {
  EXPECT_EQ(err("run_task_now", {{"taskId", "nope"}}), "Task nope not found");
  EXPECT_EQ(err("trigger_task_by_event", {{"taskId", "nope"}, {"triggerType", "webhook"}}),
            "Task nope not found");
  // The check covers only that the error names the missing key, not the full text of the message.
  EXPECT_NE(err("create_task", {{"name", "n"}, {"cronExpression", "* * * * *"}})
                .find("missing required key taskPrompt"),
            std::string::npos);
}

TEST(TriggerPrompt, NamesTheTriggerAndAppendsThePayloadWhenGiven) {
  // The trigger type follows the prompt after a blank line; a payload, when present, goes after a
  // "[payload]" line.
  EXPECT_EQ(trigger_prompt("do it", "webhook", std::nullopt), "do it\n\n[trigger_type=webhook]");
  EXPECT_EQ(trigger_prompt("do it", "webhook", std::string("{\"a\":1}")),
            "do it\n\n[trigger_type=webhook]\n[payload]\n{\"a\":1}");
  // An empty payload is still present, so the "[payload]" line appears with nothing after it.
  EXPECT_EQ(trigger_prompt("do it", "mail", std::string()),
            "do it\n\n[trigger_type=mail]\n[payload]\n");
}

TEST(CronFields, FiveFieldsGetASecondsFieldAndOthersGoAsStored) {
  // A five-field text gains a leading "0 " as the seconds field, and its own spacing is kept.
  EXPECT_EQ(scheduler_expression("0 4 * * *"), "0 0 4 * * *");
  EXPECT_EQ(scheduler_expression("0  4 * * *"), "0 0  4 * * *");
  // Texts with other field counts pass through unchanged, so the scheduler itself decides whether
  // to refuse them.
  EXPECT_EQ(scheduler_expression("0 0 4 * * *"), "0 0 4 * * *");
  EXPECT_EQ(scheduler_expression("0 4 * *"), "0 4 * *");
  // The count trims the ends and splits on Unicode spaces such as the no-break space U+00A0 and
  // the em space U+2003.
  EXPECT_EQ(cron_field_count(" a\u00a0b\u2003c "), 3u);
}

}  // namespace
}  // namespace vv::scheduler
