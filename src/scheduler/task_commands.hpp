// The scheduled-task commands: list, create, update, delete, run now and trigger by event.
//
// Bodies run as tasks on the runtime. The database lock is held for one store operation at a
// time, never across a job registration, a removal or a run. Runs started here are detached:
// the command answers at once, and the run's outcome is only on the task row and in its
// events. Failures are the database error's own text or one of the fixed texts below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "scheduler/scheduler_error.hpp"
#include "state/app_state.hpp"
#include "store/memory_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::scheduler {

// The answer of `list_tasks`: every task, newest first, and their number.
struct TaskList {
  std::vector<store::ScheduledTask> tasks;
  uint64_t total = 0;
};
VV_JSON_RECORD(TaskList);

[[nodiscard]] async::Task<SchedulerResult<TaskList>> list_tasks(
    std::shared_ptr<state::AppState> state);

// Refuses an expression without exactly five fields (nothing stored); an empty target list is
// stored as NULL. The job is registered after the insert; a refused expression leaves the task
// stored without one.
[[nodiscard]] async::Task<SchedulerResult<store::ScheduledTask>> create_task(
    std::shared_ptr<state::AppState> state, std::string name,
    std::optional<std::string> description, std::string cron_expression, std::string task_prompt,
    std::optional<std::vector<std::string>> notify_targets);

// Writes the given fields (targets as compact JSON, "[]" included), then re-registers the task
// when its status is exactly "active" and removes its job otherwise.
[[nodiscard]] async::Task<SchedulerResult<void>> update_task(
    std::shared_ptr<state::AppState> state, std::string task_id, std::optional<std::string> name,
    std::optional<std::string> cron_expression, std::optional<std::string> task_prompt,
    std::optional<std::vector<std::string>> notify_targets, std::optional<std::string> status);

// Removes the job, then the row; an unknown id is no error.
[[nodiscard]] async::Task<SchedulerResult<void>> delete_task(std::shared_ptr<state::AppState> state,
                                                             std::string task_id);

// Starts a run of the stored prompt whatever the task's status: "Task '<name>' triggered
// manually". Unknown id: "Task <id> not found".
[[nodiscard]] async::Task<SchedulerResult<std::string>> run_task_by_id(
    std::shared_ptr<state::AppState> state, std::string task_id);
[[nodiscard]] async::Task<SchedulerResult<std::string>> run_task_now(
    std::shared_ptr<state::AppState> state, std::string task_id);

// The stored prompt + "\n\n[trigger_type=<type>]" (+ "\n[payload]\n<payload>" when given).
std::string trigger_prompt(std::string_view task_prompt, std::string_view trigger_type,
                           const std::optional<std::string>& payload);

// Starts a run of the trigger prompt: "Task '<name>' triggered by <type>".
[[nodiscard]] async::Task<SchedulerResult<std::string>> trigger_task_by_event(
    std::shared_ptr<state::AppState> state, std::string task_id, std::string trigger_type,
    std::optional<std::string> payload);

}  // namespace vv::scheduler
