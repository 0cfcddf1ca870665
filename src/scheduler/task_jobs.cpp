#include "scheduler/task_jobs.hpp"

#include "store/memory_store.hpp"
#include "store/query.hpp"
#include "util/log.hpp"

namespace vv::scheduler {
namespace {
constexpr std::string_view kTarget = "ondrelle_tormalind_lib::scheduler";
}

store::StoreResult<std::vector<store::ScheduledTask>> select_scheduled_tasks(
    store::Connection& conn) {
  return store::query_all(conn, store::kScheduledTaskLayout,
                          "FROM scheduled_tasks ORDER BY created_at DESC", {});
}

async::Task<std::optional<std::expected<void, std::string>>> register_task_job(
    host::AppHandle&, store::ScheduledTask task) {
  log::debug(kTarget, "Cron job for scheduled task " + task.id +
                          " skipped: scheduled runs are not built yet");
  co_return std::nullopt;
}

[[nodiscard]] async::Task<std::optional<std::expected<void, std::string>>>
ensure_consolidation_task(state::AppState) {
  log::debug(kTarget, "Memory consolidation task skipped: scheduled runs are not built yet");
  co_return std::nullopt;
}

}  // namespace vv::scheduler
