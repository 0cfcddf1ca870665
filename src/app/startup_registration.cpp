/*
 * Registers the stored scheduled tasks as cron jobs, taking `AppState` from the application's
 * state registry.
 */
#include "app/startup_registration.hpp"

#include "scheduler/consolidation_task.hpp"
#include "scheduler/task_jobs.hpp"
#include "state/app_state.hpp"

namespace vv::app {

async::Task<void> register_stored_tasks(std::vector<store::ScheduledTask> tasks,
                                        host::AppHandle& app) {
  auto state = app.states().get<state::AppState>();
  // With no `AppState` registered, nothing is registered, not even the consolidation task.
  if (!state) co_return;
  for (auto& task : tasks) {
    if (task.status != "active") continue;
    co_await scheduler::register_task_job(state, std::move(task));
  }
  std::optional<std::string> default_schedule;
  (void)co_await scheduler::ensure_consolidation_task(state, std::move(default_schedule));
}

}  // namespace vv::app
