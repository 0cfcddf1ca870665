/*
 * Runs every statement on scheduled_tasks through the shared query helpers. Reads map rows through
 * a row layout, and writes bind positional parameters through execute. A failed write passes its
 * StoreError on unchanged, and a successful one drops execute's integer result.
 */
#include "store/scheduled_task_store.hpp"

#include <array>
#include <utility>

#include "store/query.hpp"
#include "util/uuid.hpp"

namespace vv::store {
namespace {

// A one-column layout, so the notify-targets read loads only that column and not a whole
// ScheduledTask.
struct NotifyTargets {
  std::optional<std::string> text;
};
constexpr auto kNotifyTargetsLayout = row_layout<NotifyTargets>(
    column("notify_targets_json", &NotifyTargets::text, rule::optional_text));

// Keeps only success or failure, so a statement that matches no row still returns success.
StoreResult<void> as_void(StoreResult<int64_t> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

StoreResult<std::vector<ScheduledTask>> db_list_scheduled_tasks(Connection& conn) {
  // The ORDER BY runs on the stored created_at text.
  return query_all(conn, kScheduledTaskLayout, "FROM scheduled_tasks ORDER BY created_at DESC");
}

StoreResult<std::optional<ScheduledTask>> db_get_scheduled_task(Connection& conn,
                                                                std::string_view id) {
  return query_one(conn, kScheduledTaskLayout, "FROM scheduled_tasks WHERE id = ?1", {id});
}

StoreResult<ScheduledTask> db_insert_scheduled_task(
    Connection& conn, std::string_view name, const std::optional<std::string>& description,
    std::string_view cron_expression, std::string_view task_prompt,
    const std::optional<std::string>& notify_targets_json, UtcTime now) {
  ScheduledTask task;
  // The id is made here, not by SQLite, so the in-memory task and the row share it.
  task.id = new_uuid_v4();
  task.name = std::string(name);
  task.description = description;
  task.cron_expression = std::string(cron_expression);
  task.task_prompt = std::string(task_prompt);
  task.notify_targets_json = notify_targets_json;
  task.status = "active";
  task.created_at = now;
  // Uses the same time text as db_start_task_run uses for last_run_at, which the layout's
  // timestamp rules read back.
  const auto created = db_time_text(now);
  // status and run_count are literals in the SQL, matching task.status; an id already present
  // fails the insert through the PRIMARY KEY.
  auto inserted =
      execute(conn,
              "INSERT INTO scheduled_tasks (id, name, description, cron_expression, task_prompt, "
              "notify_targets_json, status, run_count, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
              "'active', 0, ?7)",
              {task.id, task.name, task.description, task.cron_expression, task.task_prompt,
               task.notify_targets_json, created});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // The task is returned only after the insert succeeded, so a failure leaves nothing half-built
  // for the caller.
  return task;
}

StoreResult<void> db_update_scheduled_task_fields(Connection& conn, std::string_view id,
                                                  const ScheduledTaskUpdate& update) {
  // Pairs a pointer to each optional member with its statement, so the loop copies no strings.
  // description has no entry and cannot be changed here.
  const std::array<std::pair<const std::optional<std::string>*, std::string_view>, 5> fields = {{
      {&update.name, "UPDATE scheduled_tasks SET name = ?1 WHERE id = ?2"},
      {&update.cron_expression, "UPDATE scheduled_tasks SET cron_expression = ?1 WHERE id = ?2"},
      {&update.task_prompt, "UPDATE scheduled_tasks SET task_prompt = ?1 WHERE id = ?2"},
      {&update.notify_targets_json,
       "UPDATE scheduled_tasks SET notify_targets_json = ?1 WHERE id = ?2"},
      {&update.status, "UPDATE scheduled_tasks SET status = ?1 WHERE id = ?2"},
  }};
  for (const auto& [value, sql] : fields) {
    // An absent member runs no statement, so an update with every member absent runs nothing and
    // succeeds.
    if (!*value) continue;
    // The member's text binds as ?1 and the id as ?2.
    if (auto r = execute(conn, sql, {**value, id}); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return {};
}

StoreResult<void> db_delete_scheduled_task(Connection& conn, std::string_view id) {
  return as_void(execute(conn, "DELETE FROM scheduled_tasks WHERE id = ?1", {id}));
}

StoreResult<void> db_start_task_run(Connection& conn, std::string_view id, UtcTime now) {
  // The increment happens in SQL, so it adds to whatever run_count is stored, not to a value read
  // earlier.
  return as_void(execute(conn,
                         "UPDATE scheduled_tasks SET run_count = run_count + 1, "
                         "last_run_at = ?1, last_run_status = 'running' WHERE id = ?2",
                         {db_time_text(now), id}));
}

StoreResult<void> db_set_scheduled_task_last_run_status(Connection& conn, std::string_view id,
                                                        std::string_view status) {
  return as_void(
      execute(conn, "UPDATE scheduled_tasks SET last_run_status = ?1 WHERE id = ?2", {status, id}));
}

StoreResult<std::optional<std::string>> db_task_notify_targets(Connection& conn,
                                                               std::string_view id) {
  auto row = query_one(conn, kNotifyTargetsLayout, "FROM scheduled_tasks WHERE id = ?1", {id});
  if (!row) return std::unexpected(std::move(row.error()));
  // No row gives an absent value.
  if (!*row) return std::optional<std::string>();
  // A row whose column is NULL also gives an absent value, so a caller cannot tell that case from
  // a missing task.
  return std::move((*row)->text);
}

}  // namespace vv::store
