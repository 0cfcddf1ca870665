#include "pool/todo_activation.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <variant>

#include "async/runtime.hpp"
#include "codex_runtime/transient_turn.hpp"
#include "host/app_handle.hpp"
#include "pool/mentions.hpp"
#include "pool/pool_events.hpp"
#include "pool/zir_roster.hpp"
#include "state/app_state.hpp"
#include "store/pool_lifecycle_store.hpp"
#include "store/pool_store.hpp"
#include "store/query.hpp"
#include "store/zir_store.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"

namespace vv::pool {

namespace {

EventSink* sink_of(const state::AppState& state) {
  return state.app_handle ? &state.app_handle->events() : nullptr;
}

// The todo as stored now; the given copy when it is gone.
store::ZirTodo reread(store::Connection& conn, store::ZirTodo todo,
                      std::optional<store::StoreError>& failed) {
  auto found = store::db_get_zir_todo(conn, todo.id);
  if (!found) {
    failed = std::move(found.error());
    return todo;
  }
  return found->value_or(std::move(todo));
}

// What became of a todo while its run was going on.
enum class TodoFate {
  kRunning,    // still in progress (or unreadable: its run ends as usual)
  kMovedOn,    // put back in the queue or closed by someone else (a pause)
  kGone,       // deleted, alone or with its pool
  kCancelled,  // cancelled (the Zir was sent on vacation)
};

TodoFate todo_fate(store::Connection& conn, const std::string& todo_id) {
  auto now = store::db_get_zir_todo(conn, todo_id);
  if (!now) return TodoFate::kRunning;
  if (!*now) return TodoFate::kGone;
  if ((*now)->status == "cancelled") return TodoFate::kCancelled;
  return (*now)->status == "in_progress" ? TodoFate::kRunning : TodoFate::kMovedOn;
}

// What keeps a todo in the queue instead of running it now.
enum class Hold { kNone, kBusy, kOnVacation, kPoolPaused, kPoolArchived };

const char* hold_reason(Hold hold) {
  switch (hold) {
    case Hold::kOnVacation:
      return "the owner is on vacation";
    case Hold::kPoolPaused:
      return "the pool is paused";
    case Hold::kPoolArchived:
      return "the pool is archived";
    default:
      return "the owner is busy";
  }
}

std::string hold_text(Hold hold, const store::Zir& zir) {
  switch (hold) {
    case Hold::kOnVacation:
      return zir_on_vacation_text(zir.name);
    case Hold::kPoolPaused:
      return kPausedPoolQueueText;
    case Hold::kPoolArchived:
      return kArchivedPoolText;
    default:
      return kOwnerBusyMessage;
  }
}

// Read under the claim's hold, so a vacation that lands first is seen.
store::StoreResult<Hold> hold_of(store::Connection& conn, const store::ZirTodo& todo,
                                 const std::string& zir_id) {
  auto zir = store::db_find_zir(conn, zir_id);
  if (!zir) return std::unexpected(std::move(zir.error()));
  if (*zir && (*zir)->status == "offline") return Hold::kOnVacation;
  if (todo.pool_session_id) {
    auto pool = store::db_get_pool_session(conn, *todo.pool_session_id);
    if (!pool) return std::unexpected(std::move(pool.error()));
    if (*pool && (*pool)->status == "paused") return Hold::kPoolPaused;
    if (*pool && (*pool)->status == "archived") return Hold::kPoolArchived;
  }
  return Hold::kNone;
}

// The end of a run: the result line and "done", or "blocked" with the error; a todo that was
// cancelled meanwhile (a vacation) stays as the cancel left it, and one deleted meanwhile gets
// no result and frees its Zir.
async::Task<std::expected<ActivationOutcome, PoolError>> record_run_end(
    std::shared_ptr<state::AppState> state, store::ZirTodo todo, store::Zir zir_row,
    state::CancelFlag flag, std::expected<codex_runtime::AgentRunOutput, std::string> run) {
  const store::Zir* zir = &zir_row;
  std::optional<store::StoreError> failed;
  const std::optional<std::string> pool_id = todo.pool_session_id;
  EventSink* sink = sink_of(*state);
  TodoFate fate = TodoFate::kRunning;
  if (!run) {
    const std::string error = run.error();
    bool todo_blocked = false;
    bool zir_marked = false;
    bool zir_released = false;
    {
      auto conn = co_await state->db->lock();
      fate = todo_fate(*conn, todo.id);
      if (fate == TodoFate::kCancelled) {
        co_return ActivationOutcome{std::nullopt, std::move(todo), error, false, false};
      }
      auto ended = store::with_transaction(*conn, [&]() -> store::StoreResult<void> {
        if (flag->load() || fate != TodoFate::kRunning) {
          // Asked to stop: whoever asked may have moved the todo on already (a pause puts it
          // back in the queue), and that stands; a todo still running is blocked. Stopping is
          // no fault of the Zir.
          auto blocked = store::db_block_todo_still_running(*conn, todo.id, error);
          if (!blocked) return std::unexpected(std::move(blocked.error()));
          todo_blocked = *blocked;
          auto freed = store::db_release_busy_zir(*conn, zir->id);
          if (!freed) return std::unexpected(std::move(freed.error()));
          zir_released = *freed;
          return {};
        }
        if (auto blocked = store::db_block_zir_todo(*conn, todo.id, error); !blocked) {
          return blocked;
        }
        todo_blocked = zir_marked = true;
        return store::db_set_zir_status(*conn, zir->id, "error");
      });
      if (!ended) co_return std::unexpected(PoolError(ended.error()));
      todo = reread(*conn, std::move(todo), failed);
    }
    if (failed) co_return std::unexpected(PoolError(*failed));
    if (sink) {
      if (todo_blocked) broadcast_todo_changed(*sink, "blocked", todo);
      if (zir_marked) broadcast_zir_status(*sink, pool_id, zir->id, "error");
      if (zir_released) broadcast_zir_status(*sink, pool_id, zir->id, "idle");
    }
    co_return ActivationOutcome{std::nullopt, std::move(todo), error, false, false};
  }

  // A todo deleted or cancelled while the run went on gets no result; a deleted one frees its
  // Zir, a cancelled one leaves the Zir as the cancellation set it.
  const auto withdrawn = [&](store::Connection& conn, bool& zir_released) -> bool {
    fate = todo_fate(conn, todo.id);
    if (fate == TodoFate::kGone) {
      auto freed = store::db_release_busy_zir(conn, zir->id);
      zir_released = freed && *freed;
    }
    return fate == TodoFate::kGone || fate == TodoFate::kCancelled;
  };
  bool zir_released = false;
  std::optional<int64_t> message_id;
  bool kept = true;
  if (pool_id) {
    const std::string metadata =
        nlohmann::ordered_json{{"runtime", "codex_exec"}, {"todo_id", todo.id}}.dump();
    std::optional<store::StoreResult<store::PoolMessage>> inserted;
    {
      auto conn = co_await state->db->lock();
      if (withdrawn(*conn, zir_released)) {
        kept = false;
      } else {
        inserted =
            store::db_insert_pool_message(*conn, *pool_id, zir->id, run->text, "result", metadata,
                                          todo.id, std::nullopt, std::string("task_completed"));
      }
    }
    if (inserted) {
      auto& stored = *inserted;
      if (!stored) co_return std::unexpected(PoolError(stored.error()));
      if (sink) broadcast_result_message(*sink, *stored);
      message_id = stored->id;
    }
  }
  if (kept) {
    auto conn = co_await state->db->lock();
    if (withdrawn(*conn, zir_released)) {
      kept = false;
    } else {
      auto finished = store::with_transaction(*conn, [&]() -> store::StoreResult<void> {
        if (auto done = store::db_complete_zir_todo(*conn, todo.id, message_id); !done) return done;
        return store::db_set_zir_status(*conn, zir->id, "idle");
      });
      if (!finished) co_return std::unexpected(PoolError(finished.error()));
      todo = reread(*conn, std::move(todo), failed);
    }
  }
  if (!kept) {
    if (sink && zir_released) broadcast_zir_status(*sink, pool_id, zir->id, "idle");
    co_return ActivationOutcome{message_id, std::move(todo), std::move(run->text), false, false};
  }
  if (failed) co_return std::unexpected(PoolError(*failed));
  if (sink) {
    broadcast_todo_changed(*sink, "completed", todo);
    broadcast_zir_status(*sink, pool_id, zir->id, "idle");
  }
  co_return ActivationOutcome{message_id, std::move(todo), std::move(run->text), true, false};
}

}  // namespace

std::string zir_on_vacation_text(std::string_view name) {
  return std::string(name) + " 正在休假，不接受新任务。";
}

std::string zir_task_prompt(const store::Zir& zir, const store::ZirTodo& todo) {
  return "你正在执行 Corbelin 分配给你的任务。\n\n人员：" + zir.name + "\n角色：" + zir.role +
         "\n任务：" + todo.title + "\n任务说明：" + todo.description +
         "\n\n直接完成任务，使用当前工作区和 Tormalind MCP "
         "工具。最终回复必须清楚说明完成结果和产物路径。";
}

std::string zir_developer_instructions(const store::Zir& zir) {
  return "人员执行规范：\n" + zir.system_prompt + "\n\n你的职责描述：" + zir.description;
}

namespace {

// A todo claimed for its owner, who is marked busy: its run is owed.
struct Claimed {
  store::ZirTodo todo;
  store::Zir zir;
};

// Claims the todo, or says why it stays where it is.
async::Task<std::expected<std::variant<Claimed, ActivationOutcome>, PoolError>> claim_for_run(
    std::shared_ptr<state::AppState> state, store::ZirTodo todo) {
  using Result = std::variant<Claimed, ActivationOutcome>;
  std::optional<store::Zir> zir;
  {
    auto conn = co_await state->db->lock();
    auto found = store::db_find_zir(*conn, todo.owner_id);
    if (!found) co_return std::unexpected(PoolError(found.error()));
    zir = std::move(*found);
  }
  if (!zir) co_return std::unexpected(PoolError{"找不到人员：" + todo.owner_id});

  // A run of this Zir or of this todo that is still ending (its flag raised by a pause, say)
  // keeps the seat until its end is recorded; that end starts the next todo.
  const auto live = co_await state->running_tasks->live_ids();
  if (std::ranges::find(live, zir->id) != live.end() ||
      std::ranges::find(live, todo.id) != live.end()) {
    log::info(kPoolTarget, "Zir todo left in the queue",
              {{"todo_id", todo.id}, {"reason", hold_reason(Hold::kBusy)}});
    co_return Result{
        ActivationOutcome{std::nullopt, std::move(todo), kOwnerBusyMessage, false, true}};
  }

  std::optional<store::StoreError> failed;
  {
    // The claim and the Zir's "busy" land together: a reader never sees one without the other.
    auto conn = co_await state->db->lock();
    auto claimed = store::with_transaction(*conn, [&]() -> store::StoreResult<Hold> {
      auto hold = hold_of(*conn, todo, zir->id);
      if (!hold || *hold != Hold::kNone) return hold;
      auto won = store::db_claim_todo_for_run(*conn, todo.id, zir->id);
      if (!won) return std::unexpected(std::move(won.error()));
      if (!*won) return Hold::kBusy;
      if (auto busy = store::db_set_zir_status(*conn, zir->id, "busy"); !busy) {
        return std::unexpected(std::move(busy.error()));
      }
      return Hold::kNone;
    });
    if (!claimed) co_return std::unexpected(PoolError(claimed.error()));
    if (*claimed != Hold::kNone) {
      log::info(kPoolTarget, "Zir todo left in the queue",
                {{"todo_id", todo.id}, {"reason", hold_reason(*claimed)}});
      std::string why = hold_text(*claimed, *zir);
      co_return Result{
          ActivationOutcome{std::nullopt, std::move(todo), std::move(why), false, true}};
    }
    todo = reread(*conn, std::move(todo), failed);
  }
  if (failed) co_return std::unexpected(PoolError(*failed));
  if (EventSink* sink = sink_of(*state)) {
    broadcast_todo_changed(*sink, "claimed", todo);
    broadcast_zir_status(*sink, todo.pool_session_id, zir->id, "busy");
  }
  co_return Result{Claimed{std::move(todo), std::move(*zir)}};
}

// The run of a claimed todo, to its recorded end; then the Zir's next waiting todo starts.
async::Task<std::expected<ActivationOutcome, PoolError>> run_claimed(
    std::shared_ptr<state::AppState> state, Claimed claimed) {
  store::ZirTodo todo = std::move(claimed.todo);
  const store::Zir zir = std::move(claimed.zir);
  const std::optional<std::string> pool_id = todo.pool_session_id;
  // Registered before the todo is looked at again: a delete or a pause that came first has
  // moved the todo on, one that comes later finds the flag.
  const state::CancelFlag flag =
      co_await state->running_tasks->register_zir_run(zir.id, pool_id.value_or(""), todo.id);
  TodoFate fate = TodoFate::kRunning;
  {
    auto conn = co_await state->db->lock();
    fate = todo_fate(*conn, todo.id);
  }
  std::expected<codex_runtime::AgentRunOutput, std::string> run =
      std::unexpected(std::string(kStoppedBeforeRunText));
  if (fate == TodoFate::kRunning && !flag->load()) {
    run = co_await codex_runtime::run_transient_codex_turn(state, zir_developer_instructions(zir),
                                                           zir_task_prompt(zir, todo), flag);
  }
  // Registered until its end is recorded: a todo put back by a pause is not started again
  // while this run may still block it.
  auto outcome = co_await record_run_end(state, std::move(todo), zir, flag, std::move(run));
  co_await state->running_tasks->release(flag);
  // The Zir is free: its next waiting todo starts now, not at some later patrol.
  co_await start_next_queued_todo(state, zir.id);
  co_return outcome;
}

async::Task<void> run_claimed_and_log(std::shared_ptr<state::AppState> state, Claimed claimed) {
  auto outcome = co_await run_claimed(std::move(state), std::move(claimed));
  if (!outcome)
    log::error(kPoolTarget, "Codex Corbelin task failed", {{"error", outcome.error().text()}});
}

}  // namespace

async::Task<std::expected<ActivationOutcome, PoolError>> activate_zir_todo(
    std::shared_ptr<state::AppState> state, store::ZirTodo todo) {
  auto claimed = co_await claim_for_run(state, std::move(todo));
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  if (auto* left = std::get_if<ActivationOutcome>(&*claimed)) co_return std::move(*left);
  co_return co_await run_claimed(std::move(state), std::get<Claimed>(std::move(*claimed)));
}

async::Task<std::expected<bool, PoolError>> start_claimed_todo_run(
    std::shared_ptr<state::AppState> state, store::ZirTodo todo) {
  if (!state->app_handle) co_return false;
  auto claimed = co_await claim_for_run(state, std::move(todo));
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  auto* won = std::get_if<Claimed>(&*claimed);
  if (!won) co_return false;
  async::Runtime& runtime = state->app_handle->runtime();
  async::spawn_detached(runtime, run_claimed_and_log(std::move(state), std::move(*won)));
  co_return true;
}

namespace {

async::Task<void> activate_and_log(std::shared_ptr<state::AppState> state, store::ZirTodo todo) {
  auto outcome = co_await activate_zir_todo(std::move(state), std::move(todo));
  if (!outcome)
    log::error(kPoolTarget, "Codex Corbelin task failed", {{"error", outcome.error().text()}});
}

}  // namespace

async::Task<void> start_next_queued_todo(std::shared_ptr<state::AppState> state,
                                         std::string zir_id) {
  std::optional<store::ZirTodo> next;
  {
    auto conn = co_await state->db->lock();
    auto found = store::db_next_queued_todo(*conn, zir_id);
    if (!found) {
      log::warn(kPoolTarget, "Next queued todo not read: " + found.error().text(),
                {{"zir_id", zir_id}});
      co_return;
    }
    next = std::move(*found);
  }
  if (next) spawn_todo_activation(std::move(state), std::move(*next));
}

void spawn_todo_activation(std::shared_ptr<state::AppState> state, store::ZirTodo todo) {
  if (!state->app_handle) {
    log::error(kPoolTarget, "Codex Corbelin task failed",
               {{"error", "the application is not running"}, {"todo_id", todo.id}});
    return;
  }
  async::Runtime& runtime = state->app_handle->runtime();
  async::spawn_detached(runtime, activate_and_log(std::move(state), std::move(todo)));
}

}  // namespace vv::pool
