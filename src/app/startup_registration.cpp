#include "app/startup_registration.hpp"

#include "scheduler/task_jobs.hpp"
#include "state/app_state.hpp"

namespace vv::app {

async::Task<void> register_stored_tasks(std::vector<store::ScheduledTask> tasks,
                                        host::AppHandle& app) {
  for (auto& task : tasks) {
    if (task.status != "active") continue;
    (void)co_await scheduler::register_task_job(app, std::move(task));
  }
  if (auto state = app.states().get<state::AppState>()) {
    (void)co_await scheduler::ensure_consolidation_task(*state);
  }
}

}  // namespace vv::app
