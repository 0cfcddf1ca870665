#include "pool/pool_lifecycle.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "async/runtime.hpp"
#include "host/app_handle.hpp"
#include "pool/coordinator/coordinator_mention.hpp"
#include "pool/coordinator/coordinator_run.hpp"
#include "pool/mentions.hpp"
#include "pool/pool_events.hpp"
#include "pool/todo_activation.hpp"
#include "pool/zir_roster.hpp"
#include "state/app_state.hpp"
#include "store/pool_lifecycle_store.hpp"
#include "store/pool_store.hpp"
#include "store/zir_store.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"

namespace vv::pool {
namespace {

// The status line (when its insert worked) and the pool read right after it.
struct Posted {
  // Absent when a courtesy line's insert failed.
  std::optional<store::PoolMessage> line;
  store::PoolSession pool;
};

// kCourtesy lets the operation continue without its line; kRequired turns a failed insert into the
// operation's error.
enum class LineRule { kCourtesy, kRequired };

// Inserts the status line and re-reads the pool under one hold of the lock.
async::Task<std::expected<Posted, PoolError>> post_status_line(state::AppState& state,
                                                               const std::string& pool_id,
                                                               std::string_view text, LineRule rule,
                                                               std::string_view after) {
  auto conn = co_await state.db->lock();
  std::optional<store::PoolMessage> line;
  auto inserted = store::db_insert_pool_message(*conn, pool_id, "system", text, "status_update",
                                                "{}", std::nullopt, std::nullopt, std::nullopt);
  if (inserted) {
    line = std::move(*inserted);
  } else if (rule == LineRule::kRequired) {
    co_return std::unexpected(PoolError(inserted.error()));
  }
  // The re-read follows the status write, so the announced pool shows the new status; `after`
  // names the step in the not-found text, as in "Pool 'p1' not found after pause".
  auto pool = store::db_get_pool_session(*conn, pool_id);
  if (!pool) co_return std::unexpected(PoolError(pool.error()));
  if (!*pool) {
    co_return std::unexpected(
        PoolError("Pool '" + pool_id + "' not found after " + std::string(after)));
  }
  co_return Posted{std::move(line), std::move(**pool)};
}

async::Task<std::expected<void, PoolError>> set_status(state::AppState& state,
                                                       const std::string& pool_id,
                                                       std::string_view status) {
  auto conn = co_await state.db->lock();
  if (auto set = store::db_set_pool_status(*conn, pool_id, status); !set) {
    co_return std::unexpected(PoolError(set.error()));
  }
  co_return std::expected<void, PoolError>{};
}

void announce(state::AppState& state, const Posted& posted, bool archived) {
  // Without an app handle nothing is announced; otherwise the line goes out before the pool state.
  if (!state.app_handle) return;
  EventSink& sink = state.app_handle->events();
  if (posted.line) emit_message_appended(sink, *posted.line);
  emit_pool_session_event(sink, posted.pool, archived);
}

// The resume line names the coordinator only in the middle of a word, so the Zir mention
// dispatch starts nothing for it; it still runs, as for any system line that holds "@!".
async::Task<void> dispatch_resume_line(std::shared_ptr<state::AppState> state,
                                       std::string pool_id) {
  auto done = co_await dispatch_zir_mentions(state, "system", std::move(pool_id), kResumedLine);
  if (!done) {
    log::warn(kPoolTarget, "resume_pool_session mention dispatch failed: " + done.error().text());
  }
}

// What waited while the pool was paused: each Zir's next queued todo, and a coordinator
// mention that came meanwhile.
async::Task<void> start_resumed_work(std::shared_ptr<state::AppState> state, std::string pool_id) {
  std::set<std::string> owners;
  {
    auto conn = co_await state->db->lock();
    auto queued = store::db_list_pool_queued_todos(*conn, pool_id);
    // A failed read is only logged; the loop then covers an empty list, and the held mention is
    // still checked.
    if (!queued) {
      log::warn(kPoolTarget,
                "resume_pool_session: queued todos not read: " + queued.error().text());
    }
    for (const auto& todo : queued ? *queued : std::vector<store::ZirTodo>{}) {
      if (todo.status == "todo") owners.insert(todo.owner_id);
    }
  }
  // Owners are started one after another, and only once the lock has been released.
  for (const auto& owner : owners) co_await start_next_queued_todo(state, owner);
  bool mention_waits = false;
  {
    auto memo = co_await coordinator_book(*state).memo().lock();
    // The mention is taken out under the memo lock, so when two resumes race only one sees a count
    // above 0 and dispatches.
    mention_waits = memo->held_mentions.erase(pool_id) > 0;
  }
  if (mention_waits) spawn_mention_dispatch(state, pool_id);
}

std::string active_todos_refusal(const store::PoolSession& pool,
                                 const std::vector<store::ZirTodo>& active) {
  std::string list;
  for (size_t i = 0; i < active.size() && i < 3; ++i) {
    if (i > 0) list += ", ";
    list += active[i].id.substr(0, 8) + " [" + active[i].status + "]";
  }
  return "Pool '" + pool.name + "' still has " + std::to_string(active.size()) +
         " active todo(s): " + list + ". Finish, block, or cancel them before archiving.";
}

}  // namespace

void emit_pool_session_event(EventSink& sink, const store::PoolSession& pool, bool archived) {
  // An archive is announced as pool_archived whatever status the pool row holds.
  if (archived) {
    emit_pool_event(sink, pool_archived_event(pool.id));
    return;
  }
  PoolStateKind kind = PoolStateKind::kUpdated;
  // "paused" maps to kPaused, "active" to kResumed, and any other status to kUpdated.
  if (pool.status == "paused") kind = PoolStateKind::kPaused;
  if (pool.status == "active") kind = PoolStateKind::kResumed;
  emit_pool_event(sink, pool_state_event(kind, pool));
}

async::Task<std::expected<void, PoolError>> pause_pool_session(
    std::shared_ptr<state::AppState> state, std::string id) {
  // Pause alone refuses an empty id before touching the store.
  if (id.empty()) co_return std::unexpected(PoolError(kEmptyPoolIdText));
  if (auto set = co_await set_status(*state, id, "paused"); !set) co_return set;

  // The pool's coordinator turn stops with its Zirs' runs, as when the pool is deleted.
  const auto flagged = co_await state->running_tasks->cancel_pool(id, state::PoolRuns::kAll);
  for (const auto& key : flagged) {
    log::info(kPoolTarget, "pause_pool_session: cancel flag set for '" + key + "'");
  }

  {
    auto conn = co_await state->db->lock();
    auto queued = store::db_list_pool_queued_todos(*conn, id);
    if (!queued) co_return std::unexpected(PoolError(queued.error()));
    for (const auto& todo : *queued) {
      if (todo.status != "in_progress") continue;
      // A todo that cannot be put back stays as it is; the others still go back.
      (void)store::db_update_zir_todo(*conn, todo.id, std::nullopt, std::nullopt,
                                      std::string("todo"), std::nullopt);
    }
  }
  // Again once the todos are back: a run that registered between the first flags and the
  // put-back read its todo as still running, and must stop too.
  const auto again = co_await state->running_tasks->cancel_pool(id, state::PoolRuns::kAll);
  for (const auto& key : again) {
    // Keys already logged by the first pass are skipped, so each flag is logged once.
    if (std::ranges::find(flagged, key) != flagged.end()) continue;
    log::info(kPoolTarget, "pause_pool_session: cancel flag set for '" + key + "'");
  }

  // The line is posted after the put-back, and a failed courtesy insert still lets the pause
  // succeed.
  auto posted = co_await post_status_line(*state, id, kPausedLine, LineRule::kCourtesy, "pause");
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  announce(*state, *posted, false);
  co_return std::expected<void, PoolError>{};
}

async::Task<std::expected<void, PoolError>> resume_pool_session(
    std::shared_ptr<state::AppState> state, std::string id) {
  // The status is set before the line; because the line is required, a failed insert fails the
  // call with the pool already active.
  if (auto set = co_await set_status(*state, id, "active"); !set) co_return set;
  auto posted = co_await post_status_line(*state, id, kResumedLine, LineRule::kRequired, "resume");
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  // Without an app handle, the status and line are written but nothing is announced, and neither
  // detached task starts.
  if (!state->app_handle) co_return std::expected<void, PoolError>{};
  EventSink& sink = state->app_handle->events();
  // kRequired ensures the line is present here.
  emit_message_appended(sink, *posted->line);
  // Order: line announced, its dispatch spawned, pool state announced, held work spawned; both
  // tasks run detached on the app runtime.
  async::spawn_detached(state->app_handle->runtime(), dispatch_resume_line(state, id));
  emit_pool_session_event(sink, posted->pool, false);
  async::spawn_detached(state->app_handle->runtime(), start_resumed_work(state, id));
  co_return std::expected<void, PoolError>{};
}

async::Task<std::expected<void, PoolError>> archive_pool_session(
    std::shared_ptr<state::AppState> state, std::string id) {
  std::vector<store::ZirTodo> active;
  {
    auto conn = co_await state->db->lock();
    auto pool = store::db_get_pool_session(*conn, id);
    if (!pool) co_return std::unexpected(PoolError(pool.error()));
    if (!*pool) co_return std::unexpected(PoolError("Pool '" + id + "' not found"));
    auto todos = store::db_list_zir_todos(*conn, std::nullopt);
    if (!todos) co_return std::unexpected(PoolError(todos.error()));
    for (auto& todo : *todos) {
      if (todo.pool_session_id != id) continue;
      if (todo.status == "done" || todo.status == "cancelled" || todo.status == "blocked") continue;
      active.push_back(std::move(todo));
    }
    if (!active.empty()) co_return std::unexpected(PoolError(active_todos_refusal(**pool, active)));
  }

  (void)co_await state->running_tasks->cancel_pool(id, state::PoolRuns::kAll);
  // The runs are flagged only after the refusal check has passed, so a refused archive stops
  // nothing.
  if (auto set = co_await set_status(*state, id, "archived"); !set) co_return set;
  // Again once archived: a coordinator turn that registered in between read the pool as open.
  (void)co_await state->running_tasks->cancel_pool(id, state::PoolRuns::kAll);
  // A courtesy line: a failed insert leaves the pool archived and the call successful.
  auto posted =
      co_await post_status_line(*state, id, kArchivedPoolText, LineRule::kCourtesy, "archive");
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  announce(*state, *posted, true);
  co_return std::expected<void, PoolError>{};
}

}  // namespace vv::pool
