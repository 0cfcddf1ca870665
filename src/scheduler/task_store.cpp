/*
 * Runs the SQL for the scheduler's part of scheduled_tasks: list, insert, per-field update,
 * delete, booking a run's start and reading its notify targets. Every function takes a connection
 * whose lock the caller holds and returns the store error unchanged. Writes whose row count does
 * not matter go through `as_void`, so an id that matches no row is not an error.
 */
#include "scheduler/task_store.hpp"

#include <array>
#include <utility>

#include "store/column_rules.hpp"
#include "store/memory_store.hpp"
#include "store/query.hpp"
#include "util/uuid.hpp"

namespace vv::scheduler {
namespace {

using store::StoreResult;

// One-column row used to read only notify_targets_json, without loading the whole task.
struct NotifyTargets {
  std::optional<std::string> text;
};
constexpr auto kNotifyTargetsLayout = store::row_layout<NotifyTargets>(
    store::column("notify_targets_json", &NotifyTargets::text, store::rule::optional_text));

// The affected-row count is dropped, which is why an unknown id is no error here.
StoreResult<void> as_void(StoreResult<int64_t> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

StoreResult<std::vector<store::ScheduledTask>> select_scheduled_tasks(store::Connection& conn) {
  return store::query_all(conn, store::kScheduledTaskLayout,
                          "FROM scheduled_tasks ORDER BY created_at DESC");
}

StoreResult<store::ScheduledTask> insert_scheduled_task(
    store::Connection& conn, std::string_view name, const std::optional<std::string>& description,
    std::string_view cron_expression, std::string_view task_prompt,
    const std::optional<std::string>& notify_targets_json, UtcTime now) {
  store::ScheduledTask task;
  task.id = new_uuid_v4();
  task.name = std::string(name);
  task.description = description;
  task.cron_expression = std::string(cron_expression);
  task.task_prompt = std::string(task_prompt);
  task.notify_targets_json = notify_targets_json;
  // The SQL writes 'active' and run_count 0 as literals; `status` is set in memory so the returned
  // task matches the stored row.
  task.status = "active";
  task.created_at = now;
  // created_at is stored as database time text, while the returned task keeps the `UtcTime` value
  // itself.
  const auto created = db_time_text(now);
  auto inserted = store::execute(
      conn,
      "INSERT INTO scheduled_tasks (id, name, description, cron_expression, task_prompt, "
      "notify_targets_json, status, run_count, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "'active', 0, ?7)",
      {task.id, task.name, task.description, task.cron_expression, task.task_prompt,
       task.notify_targets_json, created});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return task;
}

StoreResult<void> update_scheduled_task_fields(store::Connection& conn, std::string_view id,
                                               const TaskFieldUpdate& update) {
  // Pairs each optional field with its own statement. The array order fixes the write order, so a
  // failure partway leaves the earlier fields written.
  const std::array<std::pair<const std::optional<std::string>*, std::string_view>, 5> fields = {{
      {&update.name, "UPDATE scheduled_tasks SET name = ?1 WHERE id = ?2"},
      {&update.cron_expression, "UPDATE scheduled_tasks SET cron_expression = ?1 WHERE id = ?2"},
      {&update.task_prompt, "UPDATE scheduled_tasks SET task_prompt = ?1 WHERE id = ?2"},
      {&update.notify_targets_json,
       "UPDATE scheduled_tasks SET notify_targets_json = ?1 WHERE id = ?2"},
      {&update.status, "UPDATE scheduled_tasks SET status = ?1 WHERE id = ?2"},
  }};
  for (const auto& [value, sql] : fields) {
    // Only absent fields are skipped; a present empty string is written as given.
    if (!*value) continue;
    // `**value` dereferences the pointer and then the optional, binding the field's text as ?1 and
    // the id as ?2.
    if (auto r = store::execute(conn, sql, {**value, id}); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return {};
}

StoreResult<void> delete_scheduled_task(store::Connection& conn, std::string_view id) {
  return as_void(store::execute(conn, "DELETE FROM scheduled_tasks WHERE id = ?1", {id}));
}

StoreResult<void> db_start_task_run(store::Connection& conn, std::string_view id, UtcTime now) {
  // run_count is incremented inside SQL from the stored value, not from a value read earlier.
  return as_void(store::execute(conn,
                                "UPDATE scheduled_tasks SET run_count = run_count + 1, "
                                "last_run_at = ?1, last_run_status = 'running' WHERE id = ?2",
                                {db_time_text(now), id}));
}

StoreResult<std::optional<std::string>> db_task_notify_targets(store::Connection& conn,
                                                               std::string_view id) {
  auto row =
      store::query_one(conn, kNotifyTargetsLayout, "FROM scheduled_tasks WHERE id = ?1", {id});
  // Three cases: a query error is passed on, no row gives an empty result, and a row whose column
  // is NULL also gives an empty result through the optional field.
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::move((*row)->text);
}

}  // namespace vv::scheduler
