// Scheduled tasks at start: the stored list, and their cron jobs.
//
// Running a scheduled task as a headless agent run is not part of this build yet: the job
// registration and the memory-consolidation task log that they were skipped (debug) and
// answer absent; nothing is added to the cron scheduler.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "host/app_handle.hpp"
#include "state/app_state.hpp"
#include "store/memory_records.hpp"
#include "store/sqlite.hpp"

namespace vv::scheduler {

// Every stored scheduled task, newest created_at first.
store::StoreResult<std::vector<store::ScheduledTask>> select_scheduled_tasks(
    store::Connection& conn);

// Adds the task's cron job (replacing an earlier one of the same task); absent when scheduled
// runs are not available in this build.
[[nodiscard]] async::Task<std::optional<std::expected<void, std::string>>> register_task_job(
    host::AppHandle& app, store::ScheduledTask task);

// Creates or updates the memory-consolidation task and registers its job; absent when not
// available in this build.
[[nodiscard]] async::Task<std::optional<std::expected<void, std::string>>>
ensure_consolidation_task(state::AppState state);

}  // namespace vv::scheduler
