/*
 * Keeps a single scheduled consolidation task up to date and starts its runs. The private writer
 * works under a lock that the caller holds. ensure_consolidation_task validates the expression,
 * writes under the lock, then registers the job without it. The public run and trigger calls first
 * ensure the task and then spawn a run from the stored task prompt; the session trigger prefixes
 * the prompt with a snapshot of that session.
 */
#include "scheduler/consolidation_task.hpp"

#include "platform/clock.hpp"
#include "scheduler/consolidation_snapshot.hpp"
#include "scheduler/cron_fields.hpp"
#include "scheduler/task_commands.hpp"
#include "scheduler/task_jobs.hpp"
#include "scheduler/task_runner.hpp"
#include "store/scheduled_task_store.hpp"
#include "util/utf8.hpp"

namespace vv::scheduler {
namespace {

constexpr std::string_view kInstructions =
    "\n"
    "You are running Tormalind's background memory consolidation pass.\n"
    "Review the supplied snapshot of recent sessions, task spines, and stored memories.\n"
    "Your job is to preserve only high-signal, durable information.\n"
    "\n"
    "Rules:\n"
    "1. Prefer facts, decisions, procedures, user preferences, and durable project context.\n"
    "2. Do not restate routine chatter or ephemeral intermediate steps.\n"
    "3. Before saving, call the Tormalind MCP memory_search tool to check for duplicates.\n"
    "4. Save at most 3-5 high-value memories with the Tormalind MCP memory_append tool.\n"
    "Do not write a separate memory file or claim a save without a successful tool result.\n"
    "Do not store credentials, private tokens, or transient task progress.\n"
    "5. Only discuss tasks tied to recent sessions in the supplied snapshot.\n"
    "6. Keep the final reply concise: what you consolidated, what you skipped, and any "
    "recall/reminder worth showing.\n";

// Under the caller's lock: the refreshed or new task.
SchedulerResult<store::ScheduledTask> write_consolidation_task(store::Connection& conn,
                                                               const std::string& expression,
                                                               UtcTime now) {
  // Reading and writing under one lock held by the caller is what keeps a concurrent refresh from
  // inserting a second task.
  auto tasks = store::db_list_scheduled_tasks(conn);
  if (!tasks) return std::unexpected(SchedulerError(tasks.error()));
  const std::string prompt = consolidation_prompt();
  for (const auto& task : *tasks) {
    // Only the first task with this exact name is refreshed; any later ones are left as they are.
    if (task.name != kConsolidationName) continue;
    // The empty fourth field leaves the notify targets untouched, while name, expression, prompt
    // and status are rewritten, which brings a paused task back to "active".
    store::ScheduledTaskUpdate update{std::string(kConsolidationName), expression, prompt,
                                      std::nullopt, std::string("active")};
    if (auto written = store::db_update_scheduled_task_fields(conn, task.id, update); !written) {
      return std::unexpected(SchedulerError(written.error()));
    }
    // Read back so the caller gets the row as stored; a row that is gone between the write and the
    // read is reported as kNotFound.
    auto read = store::db_get_scheduled_task(conn, task.id);
    if (!read) return std::unexpected(SchedulerError(read.error()));
    if (!*read)
      return scheduler_fail(SchedulerErrorCode::kNotFound,
                            "Memory consolidation task disappeared after update");
    return std::move(**read);
  }
  // With no task of that name, a new one is inserted without notify targets, timestamped with the
  // caller's `now`.
  auto inserted = store::db_insert_scheduled_task(conn, kConsolidationName,
                                                  std::string(kConsolidationDescription),
                                                  expression, prompt, std::nullopt, now);
  if (!inserted) return std::unexpected(SchedulerError(inserted.error()));
  return std::move(*inserted);
}

}  // namespace

std::string consolidation_prompt() {
  // The marker comes first, so the prompt of a stored task begins with it.
  return std::string(kConsolidationMarker) + std::string(kInstructions);
}

async::Task<SchedulerResult<store::ScheduledTask>> ensure_consolidation_task(
    std::shared_ptr<state::AppState> state, std::optional<std::string> cron_expression) {
  // An empty or white-space-only expression falls back to the default; any other text is kept
  // untrimmed.
  std::string expression = cron_expression && !utf8::trim_white_space(*cron_expression).empty()
                               ? *cron_expression
                               : std::string(kDefaultConsolidationCron);
  // Checked before the lock is taken, so a bad expression reaches neither the database nor the job
  // list.
  if (auto fields = require_five_fields(expression); !fields) {
    co_return scheduler_fail(SchedulerErrorCode::kInvalidArgument, fields.error());
  }
  const auto now = state->app_handle->clock().now();
  SchedulerResult<store::ScheduledTask> task;
  {
    auto conn = co_await state->db->lock();
    task = write_consolidation_task(*conn, expression, now);
  }
  if (!task) co_return task;
  // A copy goes to the job registry because the task is also returned to the caller.
  store::ScheduledTask registered = *task;
  co_await register_task_job(state, std::move(registered));
  co_return task;
}

async::Task<SchedulerResult<store::ScheduledTask>> ensure_memory_consolidation_task(
    std::shared_ptr<state::AppState> state, std::optional<std::string> cron_expression) {
  co_return co_await ensure_consolidation_task(std::move(state), std::move(cron_expression));
}

async::Task<SchedulerResult<std::string>> run_memory_consolidation_now(
    std::shared_ptr<state::AppState> state, std::optional<std::string> cron_expression) {
  auto task = co_await ensure_consolidation_task(state, std::move(cron_expression));
  if (!task) co_return std::unexpected(std::move(task.error()));
  // run_task_by_id reads the task again by id under its own lock and returns its "triggered
  // manually" message.
  co_return co_await run_task_by_id(std::move(state), std::move(task->id));
}

async::Task<SchedulerResult<std::string>> trigger_memory_consolidation_for_session(
    std::shared_ptr<state::AppState> state, std::string session_id) {
  if (utf8::trim_white_space(session_id).empty())
    co_return scheduler_fail(SchedulerErrorCode::kInvalidArgument, "session_id is required");
  // Passing no schedule makes ensure_consolidation_task reset the task's expression to the default
  // on every session trigger.
  std::optional<std::string> default_schedule;
  auto task = co_await ensure_consolidation_task(state, std::move(default_schedule));
  if (!task) co_return std::unexpected(std::move(task.error()));
  std::string prompt;
  {
    auto conn = co_await state->db->lock();
    // For session "s1" the prompt is the session snapshot, an empty line, the task prompt, an
    // empty line and "[triggered_by=session_finalize session_id=s1]".
    prompt = build_session_snapshot(*conn, session_id, state->app_handle->clock().now()) + "\n\n" +
             task->task_prompt + "\n\n[triggered_by=session_finalize session_id=" + session_id +
             "]";
  }
  // The run is spawned and not awaited, so the id is returned before the run finishes and run
  // errors never reach this caller.
  spawn_scheduled_task(*state->app_handle, task->id, std::move(prompt), state->db);
  co_return task->id;
}

}  // namespace vv::scheduler
