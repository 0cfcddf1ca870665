#include "store/stale_state_store.hpp"

#include <nlohmann/json.hpp>

#include "store/query.hpp"
#include "util/log.hpp"

namespace vv::store {
namespace {

// ?1 the new updated_at, ?2 the age bound or NULL, ?3 a JSON array of live ids. The bound is
// compared as a point in time, so a row written by SQLite's datetime('now') ("YYYY-MM-DD
// hh:mm:ss", UTC) or with another offset is aged like the store's own text; a time that does
// not read is never taken for old.
constexpr std::string_view kBusyKois =
    "UPDATE kois SET status = 'idle', updated_at = ?1 WHERE status = 'busy' "
    "AND (?2 IS NULL OR julianday(updated_at) < julianday(?2)) AND id NOT IN (SELECT value FROM "
    "json_each(?3))";
constexpr std::string_view kClaimedTodos =
    "UPDATE zir_todos SET status = 'todo', claimed_by = NULL, claimed_at = NULL, updated_at = ?1 "
    "WHERE status = 'in_progress' AND (?2 IS NULL OR julianday(updated_at) < julianday(?2)) "
    "AND id NOT IN (SELECT value FROM json_each(?3))";
constexpr std::string_view kRunningSessions =
    "UPDATE sessions SET status = 'idle', updated_at = ?1 WHERE status = 'running' "
    "AND (?2 IS NULL OR julianday(updated_at) < julianday(?2)) AND id NOT IN (SELECT value FROM "
    "json_each(?3))";

// Binds ?1 the formatted now, ?2 the bound, and ?3 the ids. An absent older_than leaves the
// optional empty, which binds NULL and makes the age test pass for every row.
[[nodiscard]] StoreResult<uint32_t> run_reset(Connection& conn, std::string_view sql,
                                              const StaleReset& reset) {
  const auto now = db_time_text(reset.now);
  std::optional<std::string> bound;
  if (reset.older_than) bound = db_time_text(*reset.older_than);
  // The id list becomes JSON text, for example ids a and b give ["a","b"]. An empty list gives [],
  // so NOT IN excludes nothing.
  const auto live = nlohmann::json(reset.live_ids).dump();
  auto changed = execute(conn, sql, {now, bound, live});
  if (!changed) return std::unexpected(std::move(changed.error()));
  return static_cast<uint32_t>(*changed);
}

// A call with an age bound never logs here, nor does one that changed no row; only an unbounded
// call with a non-zero count writes the start-up line.
void log_startup_reset(const StaleReset& reset, uint32_t count, std::string_view what) {
  if (reset.older_than || count == 0) return;
  log::info(kStoreDbTarget,
            "Startup recovery: reset " + std::to_string(count) + " " + std::string(what));
}

}  // namespace

StoreResult<uint32_t> db_reset_busy_kois(Connection& conn, const StaleReset& reset) {
  auto count = run_reset(conn, kBusyKois, reset);
  if (count) log_startup_reset(reset, *count, "stale busy Zir to idle");
  return count;
}

StoreResult<uint32_t> db_reset_claimed_todos(Connection& conn, const StaleReset& reset) {
  auto count = run_reset(conn, kClaimedTodos, reset);
  if (count) log_startup_reset(reset, *count, "stale in_progress todos to todo");
  return count;
}

StoreResult<uint32_t> db_reset_running_sessions(Connection& conn, const StaleReset& reset) {
  return run_reset(conn, kRunningSessions, reset);
}

// Every task whose last run is still 'running' is changed, with no time or live-id filter, so this
// must run before any task is registered at start.
StoreResult<uint32_t> db_mark_interrupted_task_runs(Connection& conn) {
  auto changed = execute(conn,
                         "UPDATE scheduled_tasks SET last_run_status = ?1 WHERE last_run_status = "
                         "'running'",
                         {kInterruptedRunStatus});
  if (!changed) return std::unexpected(std::move(changed.error()));
  const auto count = static_cast<uint32_t>(*changed);
  if (count > 0) {
    log::info(kStoreDbTarget, "Startup recovery: marked " + std::to_string(count) +
                                  " scheduled task run(s) left running as interrupted");
  }
  return count;
}

}  // namespace vv::store
