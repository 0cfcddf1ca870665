/*
 * Gives each active scheduled task a cron job, takes that job off again, and runs one firing of
 * it. `register_task_job` first removes any earlier job, then builds a `TaskJobRuns` that every
 * firing of the new job shares, adds the job to the scheduler and only then records task id to job
 * id in `task_jobs`. `remove_task_job` undoes that record and the job. Each firing goes through
 * `run_scheduled_job`, which uses the shared waiting mark and context lock to keep runs of one job
 * apart before handing off to the task runner.
 */
#include "scheduler/task_jobs.hpp"

#include "scheduler/cron_fields.hpp"
#include "scheduler/task_runner.hpp"
#include "store/scheduled_task_store.hpp"
#include "util/log.hpp"

namespace vv::scheduler {

async::Task<void> register_task_job(std::shared_ptr<state::AppState> state,
                                    store::ScheduledTask task) {
  // Removing first means a task is never left with two jobs; a second registration replaces the
  // first instead of adding to it.
  co_await remove_task_job(state, task.id);
  // One `TaskJobRuns` per registration: a new registration gets a fresh lock and waiting mark, so
  // firings of an old job do not queue behind the new one.
  auto runs = std::make_shared<TaskJobRuns>(
      TaskRunContext{state->app_handle, task.id, task.task_prompt, state->db});
  const std::string expression = scheduler_expression(task.cron_expression);
  // The job lives inside the scheduler: it must not keep the scheduler alive.
  std::weak_ptr<platform::CronScheduler> scheduler = state->scheduler;
  // The callback copies the id, the shared runs and a weak scheduler handle, so each firing
  // carries everything it needs without going back to `AppState`.
  auto added = state->scheduler->add(
      expression, [task_id = task.id, runs, scheduler](platform::CronJobId job, UtcTime) {
        return run_scheduled_job(scheduler, job, task_id, runs);
      });
  if (!added) {
    log::warn(kSchedulerTarget,
              "Failed to register task " + task.id + " in scheduler: " + added.error());
    co_return;
  }
  // The registry entry is written only after the scheduler accepted the job, so a failed add
  // leaves no id in the map.
  auto jobs = co_await state->task_jobs->lock();
  (*jobs)[task.id] = *added;
  log::info(kSchedulerTarget,
            "Scheduled task " + task.id + " registered as job " + added->to_string());
}

async::Task<void> remove_task_job(std::shared_ptr<state::AppState> state, std::string task_id) {
  std::optional<platform::CronJobId> job;
  {
    // The registry lock is released at the end of this block, before the scheduler is called.
    auto jobs = co_await state->task_jobs->lock();
    if (auto it = jobs->find(task_id); it != jobs->end()) {
      job = it->second;
      jobs->erase(it);
    }
  }
  if (!job) co_return;
  if (state->scheduler->remove(*job)) {
    log::info(kSchedulerTarget,
              "Removed scheduled job " + job->to_string() + " for task " + task_id);
  } else {
    log::warn(kSchedulerTarget, "Failed to remove scheduled job " + job->to_string() +
                                    " for task " + task_id + ": job not found");
  }
}

namespace {

// Clears the waiting mark when the firing stops waiting, also when the wait is cut off.
struct WaitMark {
  std::atomic<bool>& mark;
  ~WaitMark() { mark.store(false); }
};

// Whether a firing that got the job's lock may still run: the scheduler still holds the job
// and the stored task is still "active" (a failed read leaves that to the runner).
async::Task<bool> job_still_scheduled(const std::weak_ptr<platform::CronScheduler>& scheduler,
                                      const platform::CronJobId& job, const TaskRunContext& run) {
  auto live = scheduler.lock();
  if (!live || !live->contains(job)) co_return false;
  auto conn = co_await run.db->lock();
  auto task = store::db_get_scheduled_task(*conn, run.task_id);
  // A failed read (`!task`) counts as still scheduled; a missing row (`*task` empty) or any status
  // other than "active" stops the firing.
  co_return !task || (*task && (*task)->status == "active");
}

}  // namespace

async::Task<void> run_scheduled_job(std::weak_ptr<platform::CronScheduler> scheduler,
                                    platform::CronJobId job, std::string task_id,
                                    SharedTaskJobRuns runs) {
  // `exchange` returns the old value: true means another firing already set the mark and is
  // waiting, so this one drops out.
  if (runs->firing_waits.exchange(true)) {
    log::info(kSchedulerTarget,
              "Skipped a firing of scheduled task " + task_id + ": an earlier firing still waits");
    co_return;
  }
  log::info(kSchedulerTarget, "Running scheduled task: " + task_id);
  async::AsyncMutex<TaskRunContext>::Guard guard;
  {
    // The mark is cleared when this block ends, which is right after the lock is acquired, so the
    // next firing may wait while this one runs.
    WaitMark waiting{runs->firing_waits};
    guard = co_await runs->context.lock();
  }
  // A copy is taken so the run can move its fields out while `guard` still holds the lock until
  // the coroutine returns.
  TaskRunContext run = *guard;
  if (!co_await job_still_scheduled(scheduler, job, run)) {
    log::info(kSchedulerTarget,
              "Skipped a firing of scheduled task " + task_id + ": its job was removed");
    co_return;
  }
  co_await run_scheduled_task(*run.app, std::move(run.task_id), std::move(run.task_prompt),
                              std::move(run.db));
}

}  // namespace vv::scheduler
