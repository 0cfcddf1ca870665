// Start-up registration: the agent runtime's provider configuration and the cron jobs of the
// stored scheduled tasks. Neither can fail the start.
#pragma once

#include <vector>

#include "async/task.hpp"
#include "host/app_handle.hpp"
#include "store/memory_records.hpp"

namespace vv::app {

// Registers every task whose status is exactly "active", in list order (a task that cannot be
// registered is skipped), then ensures the memory-consolidation task with its default schedule;
// outcomes are not inspected. Needs `AppState` registered on the application.
[[nodiscard]] async::Task<void> register_stored_tasks(std::vector<store::ScheduledTask> tasks,
                                                      host::AppHandle& app);

}  // namespace vv::app
