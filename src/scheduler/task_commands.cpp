/*
 * Implements the scheduled-task commands: list, create, update, delete and the manual or
 * event-triggered runs. Each database step takes the lock on its own. Scheduler jobs are
 * registered or removed after the lock is released. Runs are spawned in the background from the
 * stored task prompt, so the commands answer at once with a short message.
 */
#include "scheduler/task_commands.hpp"

#include <nlohmann/json.hpp>

#include "codex_runtime/run_cancel.hpp"
#include "platform/clock.hpp"
#include "scheduler/cron_fields.hpp"
#include "scheduler/task_jobs.hpp"
#include "scheduler/task_runner.hpp"
#include "store/records/chat_row_json.hpp"
#include "store/scheduled_task_store.hpp"
#include "util/json/record.hpp"

namespace vv::scheduler {

// A TaskList is serialized with the keys "tasks" and "total".
VV_JSON_SCHEMA(TaskList, "TaskList", json::field("tasks", &TaskList::tasks),
               json::field("total", &TaskList::total))

namespace {

std::string targets_text(const std::vector<std::string>& targets) {
  // Compact JSON with no indent; replace substitutes invalid UTF-8 in a target instead of
  // throwing.
  return nlohmann::json(targets).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The stored task, or "Task <id> not found".
async::Task<SchedulerResult<store::ScheduledTask>> read_task(state::AppState& state,
                                                             const std::string& task_id) {
  auto conn = co_await state.db->lock();
  auto task = store::db_get_scheduled_task(*conn, task_id);
  if (!task) co_return std::unexpected(SchedulerError(task.error()));
  if (!*task)
    co_return scheduler_fail(SchedulerErrorCode::kNotFound, "Task " + task_id + " not found");
  co_return std::move(**task);
}

}  // namespace

async::Task<SchedulerResult<TaskList>> list_tasks(std::shared_ptr<state::AppState> state) {
  auto conn = co_await state->db->lock();
  auto tasks = store::db_list_scheduled_tasks(*conn);
  if (!tasks) co_return std::unexpected(SchedulerError(tasks.error()));
  // `total` is simply the number of tasks listed; no paging is applied.
  const auto total = static_cast<uint64_t>(tasks->size());
  co_return TaskList{std::move(*tasks), total};
}

async::Task<SchedulerResult<store::ScheduledTask>> create_task(
    std::shared_ptr<state::AppState> state, std::string name,
    std::optional<std::string> description, std::string cron_expression, std::string task_prompt,
    std::optional<std::vector<std::string>> notify_targets) {
  // Validated before any lock, so a bad expression inserts nothing.
  if (auto fields = require_five_fields(cron_expression); !fields) {
    co_return scheduler_fail(SchedulerErrorCode::kInvalidArgument, fields.error());
  }
  std::optional<std::string> targets;
  // Absent or empty targets are stored as null on create, whereas update_task writes a given empty
  // list as "[]".
  if (notify_targets && !notify_targets->empty()) targets = targets_text(*notify_targets);
  const auto now = state->app_handle->clock().now();
  store::ScheduledTask task;
  {
    auto conn = co_await state->db->lock();
    auto inserted = store::db_insert_scheduled_task(*conn, name, description, cron_expression,
                                                    task_prompt, targets, now);
    if (!inserted) co_return std::unexpected(SchedulerError(inserted.error()));
    task = std::move(*inserted);
  }
  store::ScheduledTask registered = task;
  co_await register_task_job(state, std::move(registered));
  co_return task;
}

async::Task<SchedulerResult<void>> update_task(
    std::shared_ptr<state::AppState> state, std::string task_id, std::optional<std::string> name,
    std::optional<std::string> cron_expression, std::optional<std::string> task_prompt,
    std::optional<std::vector<std::string>> notify_targets, std::optional<std::string> status) {
  store::ScheduledTaskUpdate update{std::move(name), std::move(cron_expression),
                                    std::move(task_prompt), std::nullopt, std::move(status)};
  if (notify_targets) update.notify_targets_json = targets_text(*notify_targets);
  std::optional<store::ScheduledTask> task;
  {
    // The write and the read-back take the lock separately, so another command may run between
    // them.
    auto conn = co_await state->db->lock();
    if (auto written = store::db_update_scheduled_task_fields(*conn, task_id, update); !written) {
      co_return std::unexpected(SchedulerError(written.error()));
    }
  }
  {
    auto conn = co_await state->db->lock();
    auto read = store::db_get_scheduled_task(*conn, task_id);
    if (!read) co_return std::unexpected(SchedulerError(read.error()));
    task = std::move(*read);
  }
  // Only a task that still exists and reads "active" gets its job registered again (replacing the
  // old schedule); a missing row or a status such as "paused" removes the job.
  if (task && task->status == "active") {
    co_await register_task_job(state, std::move(*task));
  } else {
    co_await remove_task_job(state, task_id);
  }
  co_return SchedulerResult<void>{};
}

async::Task<SchedulerResult<void>> delete_task(std::shared_ptr<state::AppState> state,
                                               std::string task_id) {
  // The job is removed first so that no scheduled run can start while the row is being deleted.
  co_await remove_task_job(state, task_id);
  // A run of the task that is under way stops with it, and so does what its agent started.
  (void)co_await codex_runtime::cancel_session_run(*state, task_session_id(task_id));
  auto conn = co_await state->db->lock();
  if (auto deleted = store::db_delete_scheduled_task(*conn, task_id); !deleted) {
    co_return std::unexpected(SchedulerError(deleted.error()));
  }
  co_return SchedulerResult<void>{};
}

async::Task<SchedulerResult<std::string>> run_task_by_id(std::shared_ptr<state::AppState> state,
                                                         std::string task_id) {
  auto task = co_await read_task(*state, task_id);
  if (!task) co_return std::unexpected(std::move(task.error()));
  // Spawned without waiting, so "triggered manually" means only that the run has started.
  spawn_scheduled_task(*state->app_handle, task->id, task->task_prompt, state->db);
  co_return "Task '" + task->name + "' triggered manually";
}

async::Task<SchedulerResult<std::string>> run_task_now(std::shared_ptr<state::AppState> state,
                                                       std::string task_id) {
  co_return co_await run_task_by_id(std::move(state), std::move(task_id));
}

std::string trigger_prompt(std::string_view task_prompt, std::string_view trigger_type,
                           const std::optional<std::string>& payload) {
  // With prompt "P", type "webhook" and payload "x" the result is
  // "P\n\n[trigger_type=webhook]\n[payload]\nx"; without a payload it ends after the bracket.
  std::string prompt =
      std::string(task_prompt) + "\n\n[trigger_type=" + std::string(trigger_type) + "]";
  if (payload) prompt += "\n[payload]\n" + *payload;
  return prompt;
}

async::Task<SchedulerResult<std::string>> trigger_task_by_event(
    std::shared_ptr<state::AppState> state, std::string task_id, std::string trigger_type,
    std::optional<std::string> payload) {
  auto task = co_await read_task(*state, task_id);
  if (!task) co_return std::unexpected(std::move(task.error()));
  spawn_scheduled_task(*state->app_handle, task->id,
                       trigger_prompt(task->task_prompt, trigger_type, payload), state->db);
  co_return "Task '" + task->name + "' triggered by " + trigger_type;
}

}  // namespace vv::scheduler
