#include "pool/zir_dispatch.hpp"

#include <nlohmann/json.hpp>

#include "host/app_handle.hpp"
#include "pool/mentions.hpp"
#include "pool/pool_events.hpp"
#include "pool/todo_activation.hpp"
#include "pool/zir_roster.hpp"
#include "state/app_state.hpp"
#include "store/pool_store.hpp"
#include "store/zir_store.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"

namespace vv::pool {

// result_message_id is serialized even when it is empty. The pool path always leaves it empty,
// because it answers before any run finishes.
VV_JSON_SCHEMA(DispatchZirTaskReply, "DispatchZirTaskReply",
               json::field("success", &DispatchZirTaskReply::success),
               json::field("reply", &DispatchZirTaskReply::reply),
               json::field("result_message_id", &DispatchZirTaskReply::result_message_id))

VV_JSON_SCHEMA(PoolMentionReply, "PoolMentionReply",
               json::field("dispatched", &PoolMentionReply::dispatched))

namespace {

using DispatchResult = std::expected<DispatchZirTaskReply, PoolError>;

async::Task<DispatchResult> dispatch_into_pool(std::shared_ptr<state::AppState> state,
                                               std::string zir_id, std::string task,
                                               std::string pool_id, std::string priority,
                                               std::optional<uint32_t> timeout_secs) {
  // Falls back to the raw id when the Zir does not resolve, so the posted line still names someone
  // and the mention dispatch reports the fault.
  std::string name = zir_id;
  std::optional<store::StoreResult<store::PoolMessage>> inserted;
  {
    auto conn = co_await state->db->lock();
    // An unknown or ambiguous Zir still gets its line; the dispatch then names the fault.
    if (auto zir = store::resolve_zir(*conn, zir_id); zir && *zir) name = (*zir)->name;
  }
  const std::string content = dispatch_mention_text(name, priority, timeout_secs, task);
  {
    auto conn = co_await state->db->lock();
    // Stored with sender "user" and type "mention". Its metadata carries the raw zir_id, not the
    // resolved name.
    inserted =
        store::db_insert_pool_message(*conn, pool_id, "user", content, "mention",
                                      dispatch_mention_metadata(zir_id, priority, timeout_secs),
                                      std::nullopt, std::nullopt, std::nullopt);
  }
  if (!*inserted) co_return std::unexpected(PoolError((*inserted).error()));
  if (state->app_handle) emit_message_appended(state->app_handle->events(), **inserted);
  // Dispatched with "user" as sender and the exact posted content, after the message_appended
  // event has been emitted.
  auto dispatched = co_await dispatch_zir_mentions(state, "user", pool_id, content);
  if (!dispatched) co_return std::unexpected(std::move(dispatched.error()));
  // Like a todo left queued by a busy owner: nothing started yet, and the reply says why.
  if (dispatched->waits_for_resume) {
    co_return DispatchZirTaskReply{false, kPausedPoolQueueText, std::nullopt};
  }
  // Success here means only that the mention dispatch returned without error; the run may still be
  // going.
  co_return DispatchZirTaskReply{
      true, "Task posted to pool. @!" + name + " has been delegated work.", std::nullopt};
}

async::Task<DispatchResult> dispatch_outside_pools(std::shared_ptr<state::AppState> state,
                                                   std::string zir_id, std::string task,
                                                   std::string priority,
                                                   std::optional<uint32_t> timeout_secs) {
  std::optional<store::ZirTodo> todo;
  {
    auto conn = co_await state->db->lock();
    auto zir = store::resolve_zir(*conn, zir_id);
    if (!zir) co_return std::unexpected(PoolError(zir.error()));
    if (!*zir) co_return std::unexpected(PoolError("找不到人员：" + zir_id));
    if ((*zir)->status == "offline") {
      co_return std::unexpected(PoolError(zir_on_vacation_text((*zir)->name)));
    }
    store::NewZirTodo row;
    row.owner_id = (*zir)->id;
    row.title = task;
    row.description = task;
    row.priority = priority;
    row.assigned_by = "user";
    row.source_type = "corbelin";
    row.task_timeout_secs = timeout_secs.value_or(0);
    auto created = store::db_insert_zir_todo(*conn, row);
    if (!created) co_return std::unexpected(PoolError(created.error()));
    todo = std::move(*created);
  }
  if (state->app_handle) emit_todo_changed(state->app_handle->events(), "created", *todo);
  // Awaited in full, so the reply carries the run's result. A queued outcome gives success false,
  // with the activation's reply explaining why.
  auto outcome = co_await activate_zir_todo(state, std::move(*todo));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return DispatchZirTaskReply{outcome->completed, std::move(outcome->reply),
                                 outcome->result_message_id};
}

}  // namespace

std::string dispatch_mention_text(std::string_view name, std::string_view priority,
                                  std::optional<uint32_t> timeout_secs, std::string_view task) {
  // Example: name "Ada", priority "high", timeout 30 and task "fix logs" give "@!Ada [Priority:
  // high] [Execution timeout: 30s] fix logs". With a timeout of 0 or none, the bracketed time-out
  // tag is left out.
  std::string out = "@!" + std::string(name) + " [Priority: " + std::string(priority) + "] ";
  if (timeout_secs && *timeout_secs != 0) {
    out += "[Execution timeout: " + std::to_string(*timeout_secs) + "s] ";
  }
  return out + std::string(task);
}

std::string dispatch_mention_metadata(std::string_view zir_id, std::string_view priority,
                                      std::optional<uint32_t> timeout_secs) {
  // ordered_json keeps keys in insertion order: target_zir, then priority, then timeout_secs. A
  // missing limit becomes null, while 0 is written as 0.
  nlohmann::ordered_json meta = {{"target_zir", zir_id}, {"priority", priority}};
  meta["timeout_secs"] = timeout_secs ? nlohmann::ordered_json(*timeout_secs) : nullptr;
  // Indent -1 gives compact text. The replace handler substitutes invalid UTF-8 in the strings
  // instead of throwing.
  return meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

async::Task<DispatchResult> dispatch_zir_task(std::shared_ptr<state::AppState> state,
                                              std::string zir_id, std::string task,
                                              std::optional<std::string> pool_session_id,
                                              std::optional<std::string> priority,
                                              std::optional<uint32_t> timeout_secs) {
  // Uses "medium" when no priority is given. An empty pool id still takes the pool path.
  std::string level = priority.value_or("medium");
  if (pool_session_id) {
    co_return co_await dispatch_into_pool(std::move(state), std::move(zir_id), std::move(task),
                                          std::move(*pool_session_id), std::move(level),
                                          timeout_secs);
  }
  co_return co_await dispatch_outside_pools(std::move(state), std::move(zir_id), std::move(task),
                                            std::move(level), timeout_secs);
}

async::Task<std::expected<void, PoolError>> cancel_zir_task(
    std::shared_ptr<state::AppState> state, std::string zir_id,
    std::optional<std::string> pool_session_id) {
  // An empty pool id counts as none, which widens the cancel to every registered run of the Zir.
  const bool in_pool = pool_session_id && !pool_session_id->empty();
  std::optional<std::string> pool;
  if (in_pool) pool = *pool_session_id;
  const auto flagged = co_await state->running_tasks->cancel_zir(zir_id, std::move(pool));
  for (const auto& session : flagged) {
    log::info(kPoolTarget, "Cancel flag set for Zir session '" + session + "'");
  }
  // Any flagged session counts as success. The error text names the pool only when a non-empty one
  // was given.
  if (!flagged.empty()) co_return std::expected<void, PoolError>{};
  co_return std::unexpected(PoolError(in_pool ? "No active task found for Zir '" + zir_id +
                                                    "' in pool '" + *pool_session_id + "'"
                                              : "No active task found for Zir '" + zir_id + "'"));
}

async::Task<std::expected<PoolMentionReply, PoolError>> handle_pool_mention(
    std::shared_ptr<state::AppState> state, std::string sender_id, std::string pool_session_id,
    std::string content) {
  auto dispatched = co_await dispatch_zir_mentions(std::move(state), std::move(sender_id),
                                                   std::move(pool_session_id), std::move(content));
  if (!dispatched) co_return std::unexpected(std::move(dispatched.error()));
  // Once the mention dispatch succeeds, the reply always carries dispatched true, whatever that
  // dispatch actually started.
  co_return PoolMentionReply{};
}

}  // namespace vv::pool
