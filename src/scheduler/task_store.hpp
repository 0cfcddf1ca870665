// Store operations on the scheduled_tasks table that belong to the scheduler: the list, the
// insert, the field updates, the delete and the runner's own two statements.
//
// The caller holds the main connection's lock for the call. No transaction: each statement
// stands alone. Failures are StoreErrors with SQLite's or the column reader's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_records.hpp"
#include "store/sqlite.hpp"
#include "util/time.hpp"

namespace vv::scheduler {

// Every stored scheduled task, newest created_at first.
[[nodiscard]] store::StoreResult<std::vector<store::ScheduledTask>> select_scheduled_tasks(
    store::Connection& conn);

// A new "active" task with a random id, created at `now`; the answer is built in memory.
[[nodiscard]] store::StoreResult<store::ScheduledTask> insert_scheduled_task(
    store::Connection& conn, std::string_view name, const std::optional<std::string>& description,
    std::string_view cron_expression, std::string_view task_prompt,
    const std::optional<std::string>& notify_targets_json, UtcTime now);

// The fields an update may change; absent ones stay as stored.
struct TaskFieldUpdate {
  std::optional<std::string> name;
  std::optional<std::string> cron_expression;
  std::optional<std::string> task_prompt;
  std::optional<std::string> notify_targets_json;
  std::optional<std::string> status;
};

// One statement per given field, in the order of TaskFieldUpdate; stops at the first failure
// (fields written before it stay). An unknown id changes nothing and is no error.
[[nodiscard]] store::StoreResult<void> update_scheduled_task_fields(store::Connection& conn,
                                                                    std::string_view id,
                                                                    const TaskFieldUpdate& update);

// An unknown id deletes nothing and is no error.
[[nodiscard]] store::StoreResult<void> delete_scheduled_task(store::Connection& conn,
                                                             std::string_view id);

// Books the start of a run: run_count + 1, last_run_at `now`, last_run_status "running".
[[nodiscard]] store::StoreResult<void> db_start_task_run(store::Connection& conn,
                                                         std::string_view id, UtcTime now);

// The stored notify targets text; absent for no row or NULL.
[[nodiscard]] store::StoreResult<std::optional<std::string>> db_task_notify_targets(
    store::Connection& conn, std::string_view id);

}  // namespace vv::scheduler
