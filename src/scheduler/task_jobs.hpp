// The cron jobs of scheduled tasks: registering a task with the cron scheduler (its five-field
// expression gets a seconds field of 0 in front), taking it off again, and what one firing
// does. The registry task id -> job id is `AppState::task_jobs`, in memory only; the set-up
// rebuilds it from the stored "active" tasks at every start.
//
// Each registration makes a `TaskRunContext` behind its own `AsyncMutex`, shared by every
// firing of that job and held for the whole of a run, so firings of one job run one after the
// other in the order they fired. Manual runs do not take it. The registry lock is held for
// one map operation only, never while the scheduler adds or removes a job. Nothing here fails
// towards its caller: failures are logged.
#pragma once

#include <memory>
#include <string>

#include "async/mutex.hpp"
#include "async/task.hpp"
#include "host/app_handle.hpp"
#include "state/app_state.hpp"
#include "store/main_connection.hpp"
#include "store/memory_records.hpp"

namespace vv::scheduler {

// What every firing of one job runs: the prompt as it was when the job was registered.
struct TaskRunContext {
  host::AppHandle* app = nullptr;
  std::string task_id;
  std::string task_prompt;
  std::shared_ptr<store::MainConnection> db;
};
using SharedTaskRunContext = std::shared_ptr<async::AsyncMutex<TaskRunContext>>;

// Replaces any earlier job of the task with a new one. A refused expression logs "Failed to
// register task <id> in scheduler: <error>" and leaves the task without a job.
[[nodiscard]] async::Task<void> register_task_job(std::shared_ptr<state::AppState> state,
                                                  store::ScheduledTask task);

// Takes the task's job off the scheduler; a task without a job is left alone silently. A run
// already under way goes on.
[[nodiscard]] async::Task<void> remove_task_job(std::shared_ptr<state::AppState> state,
                                                std::string task_id);

// One firing: logs "Running scheduled task: <id>", waits for the job's lock, runs the task.
[[nodiscard]] async::Task<void> run_scheduled_job(std::string task_id,
                                                  SharedTaskRunContext context);

}  // namespace vv::scheduler
