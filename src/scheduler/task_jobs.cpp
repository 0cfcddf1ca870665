#include "scheduler/task_jobs.hpp"

#include "scheduler/cron_fields.hpp"
#include "scheduler/task_runner.hpp"
#include "util/log.hpp"

namespace vv::scheduler {

async::Task<void> register_task_job(std::shared_ptr<state::AppState> state,
                                    store::ScheduledTask task) {
  co_await remove_task_job(state, task.id);
  auto context = std::make_shared<async::AsyncMutex<TaskRunContext>>(
      TaskRunContext{state->app_handle, task.id, task.task_prompt, state->db});
  const std::string expression = scheduler_expression(task.cron_expression);
  auto added =
      state->scheduler->add(expression, [task_id = task.id, context](platform::CronJobId, UtcTime) {
        return run_scheduled_job(task_id, context);
      });
  if (!added) {
    log::warn(kSchedulerTarget,
              "Failed to register task " + task.id + " in scheduler: " + added.error());
    co_return;
  }
  auto jobs = co_await state->task_jobs->lock();
  (*jobs)[task.id] = *added;
  log::info(kSchedulerTarget,
            "Scheduled task " + task.id + " registered as job " + added->to_string());
}

async::Task<void> remove_task_job(std::shared_ptr<state::AppState> state, std::string task_id) {
  std::optional<platform::CronJobId> job;
  {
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

async::Task<void> run_scheduled_job(std::string task_id, SharedTaskRunContext context) {
  log::info(kSchedulerTarget, "Running scheduled task: " + task_id);
  auto guard = co_await context->lock();
  TaskRunContext run = *guard;
  co_await run_scheduled_task(*run.app, std::move(run.task_id), std::move(run.task_prompt),
                              std::move(run.db));
}

}  // namespace vv::scheduler
