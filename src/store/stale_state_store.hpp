// The resets that return rows left in a working state to their resting state: Kois left
// `busy`, todos left `in_progress` and sessions left `running` by a run that no longer exists.
//
// Used by the start-up recovery, the Zir patrol and the pool's stale-state step. Times are
// written as the store's RFC 3339 text, bound as parameters; the age bound is compared as a
// point in time, whichever form the row's time was written in. Rows whose id a live run of
// this process holds are never touched. The caller holds the main connection's lock;
// each call is one statement and returns how many rows it changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.hpp"
#include "util/time.hpp"

namespace vv::store {

inline constexpr std::string_view kStoreDbTarget = "ondrelle_tormalind_lib::store::db";

struct StaleReset {
  // Written as the reset rows' updated_at.
  UtcTime now{};
  // Only rows whose updated_at is earlier; absent: every row in the working state.
  std::optional<UtcTime> older_than;
  // Ids held by runs still alive in this process (session ids, todo ids, Zir ids).
  std::vector<std::string> live_ids;
};

// Without an age bound, a non-zero count logs "Startup recovery: reset N stale busy Zir to
// idle" (and the todo line below) at info level; errors are returned, not logged.
[[nodiscard]] StoreResult<uint32_t> db_reset_busy_kois(Connection& conn, const StaleReset& reset);
// Also clears claimed_by and claimed_at.
[[nodiscard]] StoreResult<uint32_t> db_reset_claimed_todos(Connection& conn,
                                                           const StaleReset& reset);
// Logs nothing.
[[nodiscard]] StoreResult<uint32_t> db_reset_running_sessions(Connection& conn,
                                                              const StaleReset& reset);

// A scheduled task's run is never carried over a restart: before any task is registered at
// start, every task whose last run is still "running" gets the status "interrupted". A non-zero
// count logs "Startup recovery: marked N scheduled task run(s) left running as interrupted".
inline constexpr std::string_view kInterruptedRunStatus = "interrupted";
[[nodiscard]] StoreResult<uint32_t> db_mark_interrupted_task_runs(Connection& conn);

}  // namespace vv::store
