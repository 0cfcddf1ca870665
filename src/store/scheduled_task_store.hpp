// The scheduled_tasks table: its row layout and every statement on it but the start-up mark of
// interrupted runs (stale_state_store.hpp): the list and look-up, the insert, the field
// updates, the delete and the runner's statements.
//
// The caller holds the main connection's lock for the call. No transaction: each statement
// stands alone. Failures are StoreErrors with SQLite's or the column reader's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/column_rules.hpp"
#include "store/memory_records.hpp"
#include "store/sqlite.hpp"
#include "util/time.hpp"

namespace vv::store {

inline constexpr auto kScheduledTaskLayout = row_layout<ScheduledTask>(
    column("id", &ScheduledTask::id, rule::text), column("name", &ScheduledTask::name, rule::text),
    column("description", &ScheduledTask::description, rule::optional_text),
    column("cron_expression", &ScheduledTask::cron_expression, rule::text),
    column("task_prompt", &ScheduledTask::task_prompt, rule::text),
    column("notify_targets_json", &ScheduledTask::notify_targets_json, rule::optional_text),
    column("status", &ScheduledTask::status, rule::text),
    column("last_run_status", &ScheduledTask::last_run_status, rule::optional_text),
    column("run_count", &ScheduledTask::run_count, rule::integer),
    column("last_run_at", &ScheduledTask::last_run_at, rule::optional_timestamp),
    column("next_run_at", &ScheduledTask::next_run_at, rule::optional_timestamp),
    column("created_at", &ScheduledTask::created_at, rule::timestamp));

// Every stored scheduled task, newest created_at first.
[[nodiscard]] StoreResult<std::vector<ScheduledTask>> db_list_scheduled_tasks(Connection& conn);

[[nodiscard]] StoreResult<std::optional<ScheduledTask>> db_get_scheduled_task(Connection& conn,
                                                                              std::string_view id);

// A new "active" task with a random id, created at `now`; the answer is built in memory.
[[nodiscard]] StoreResult<ScheduledTask> db_insert_scheduled_task(
    Connection& conn, std::string_view name, const std::optional<std::string>& description,
    std::string_view cron_expression, std::string_view task_prompt,
    const std::optional<std::string>& notify_targets_json, UtcTime now);

// The fields an update may change; absent ones stay as stored.
struct ScheduledTaskUpdate {
  std::optional<std::string> name;
  std::optional<std::string> cron_expression;
  std::optional<std::string> task_prompt;
  std::optional<std::string> notify_targets_json;
  std::optional<std::string> status;
};

// One statement per given field, in the order of ScheduledTaskUpdate; stops at the first
// failure (fields written before it stay). An unknown id changes nothing and is no error.
[[nodiscard]] StoreResult<void> db_update_scheduled_task_fields(Connection& conn,
                                                                std::string_view id,
                                                                const ScheduledTaskUpdate& update);

// An unknown id deletes nothing and is no error.
[[nodiscard]] StoreResult<void> db_delete_scheduled_task(Connection& conn, std::string_view id);

// Books the start of a run: run_count + 1, last_run_at `now`, last_run_status "running".
[[nodiscard]] StoreResult<void> db_start_task_run(Connection& conn, std::string_view id,
                                                  UtcTime now);

// An id that names no task changes nothing and is no error.
[[nodiscard]] StoreResult<void> db_set_scheduled_task_last_run_status(Connection& conn,
                                                                      std::string_view id,
                                                                      std::string_view status);

// The stored notify targets text; absent for no row or NULL.
[[nodiscard]] StoreResult<std::optional<std::string>> db_task_notify_targets(Connection& conn,
                                                                             std::string_view id);

}  // namespace vv::store
