// The cron jobs of scheduled tasks: registering a task with the cron scheduler (its five-field
// expression gets a seconds field of 0 in front), taking it off again, and what one firing
// does. The registry task id -> job id is `AppState::task_jobs`, in memory only; the set-up
// rebuilds it from the stored "active" tasks at every start.
//
// Each registration makes a `TaskJobRuns`, shared by every firing of that job: its context
// lock is held for the whole of a run, so runs of one job never overlap. At most one firing
// waits for a running one; a firing that comes while another already waits is dropped, so a
// run that outlasts many intervals is followed by one run, not by one per missed firing. A
// firing whose job was removed (the task deleted, paused or registered anew) or whose task is
// no longer "active" by the time it gets the lock does not run. Manual runs do not take the
// lock. The registry lock is held for one map operation only, never while the scheduler adds
// or removes a job. Nothing here fails towards its caller: failures are logged.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "async/mutex.hpp"
#include "async/task.hpp"
#include "host/app_handle.hpp"
#include "platform/cron_scheduler.hpp"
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

// What the firings of one job share.
struct TaskJobRuns {
  explicit TaskJobRuns(TaskRunContext run) : context(std::move(run)) {}
  // Held for the whole of a run.
  async::AsyncMutex<TaskRunContext> context;
  // Set while a firing waits for `context`.
  std::atomic<bool> firing_waits{false};
};
using SharedTaskJobRuns = std::shared_ptr<TaskJobRuns>;

// Replaces any earlier job of the task with a new one. A refused expression logs "Failed to
// register task <id> in scheduler: <error>" and leaves the task without a job.
[[nodiscard]] async::Task<void> register_task_job(std::shared_ptr<state::AppState> state,
                                                  store::ScheduledTask task);

// Takes the task's job off the scheduler; a task without a job is left alone silently. A run
// already under way goes on.
[[nodiscard]] async::Task<void> remove_task_job(std::shared_ptr<state::AppState> state,
                                                std::string task_id);

// One firing of `job`: when another firing of the job already waits, logs "Skipped a firing
// of scheduled task <id>: an earlier firing still waits" and ends. Otherwise logs "Running
// scheduled task: <id>", waits for the job's lock and runs the task, unless by then the
// scheduler no longer holds the job or the stored task is not "active" (logged as "Skipped a
// firing of scheduled task <id>: its job was removed").
[[nodiscard]] async::Task<void> run_scheduled_job(std::weak_ptr<platform::CronScheduler> scheduler,
                                                  platform::CronJobId job, std::string task_id,
                                                  SharedTaskJobRuns runs);

}  // namespace vv::scheduler
