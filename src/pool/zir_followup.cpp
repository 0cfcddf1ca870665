/*
 * Implements the helpers that Zir changes share: a look-up that turns a store miss into a
 * not-found PoolError, a filter that keeps only active pools in name order, a join of their names,
 * a status-line writer that queues its front-end event, an emitter for queued events, and the
 * launcher of the coordinator follow-up. The look-up, filter and line writer work on a connection
 * the caller already holds locked. emit_all and run_zir_followup come after the caller releases
 * that lock.
 */
#include "pool/zir_followup.hpp"

#include <algorithm>

#include "host/app_handle.hpp"
#include "pool/coordinator/coordinator_run.hpp"
#include "store/pool_store.hpp"
#include "store/zir_store.hpp"
#include "util/event_sink.hpp"

namespace vv::pool {

std::expected<store::Zir, PoolError> find_changed_zir(store::Connection& conn,
                                                      const std::string& id) {
  auto found = store::db_find_zir(conn, id);
  // A store failure keeps the database's text. The missing row is handled separately below,
  // because found holds an optional row.
  if (!found) return std::unexpected(PoolError(found.error()));
  // The not-found text quotes the id as the caller gave it, which may be a prefix.
  if (!*found) return std::unexpected(PoolError("Zir '" + id + "' not found"));
  return std::move(**found);
}

std::vector<AffectedPool> active_pools_of(store::Connection& conn,
                                          const std::set<std::string>& pool_ids) {
  std::vector<AffectedPool> out;
  for (const auto& id : pool_ids) {
    auto pool = store::db_get_pool_session(conn, id);
    // A failed load, a missing row and any status other than exactly "active" are all skipped the
    // same way, with no error.
    if (!pool || !*pool || (*pool)->status != "active") continue;
    out.push_back({(*pool)->id, (*pool)->name});
  }
  // Sorted by name with id as the tie-break, so the first entry, which gets the coordinator run,
  // is stable. Pools B/id1, A/id9, A/id2 come out as A/id2, A/id9, B/id1.
  std::sort(out.begin(), out.end(), [](const AffectedPool& a, const AffectedPool& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  return out;
}

std::string joined_pool_names(const std::vector<AffectedPool>& pools) {
  std::string out;
  for (const auto& p : pools) {
    // The separator goes only between names, so pools A and B give "A、B" and an empty list gives
    // the empty text.
    if (!out.empty()) out += "、";
    out += p.name;
  }
  return out;
}

void emit_all(const state::AppState& state, const std::vector<PendingEvent>& events) {
  // Without an app handle the queued events are dropped unsent.
  if (!state.app_handle) return;
  EventSink& sink = state.app_handle->events();
  for (const auto& e : events) (void)sink.emit(e.name, e.payload);
}

void post_change_line(store::Connection& conn, std::string_view pool_id, std::string_view line,
                      const nlohmann::json& metadata, const nlohmann::json& payload,
                      std::vector<PendingEvent>& events) {
  (void)store::db_insert_pool_message(
      conn, pool_id, "system", line, "status_update",
      metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::nullopt,
      std::nullopt, std::nullopt);
  // Queued whatever the insert returned, so the event goes out even when the line was not stored.
  events.push_back({"pool_message_" + std::string(pool_id), payload});
}

void run_zir_followup(std::shared_ptr<state::AppState> state, AffectedPool pool, std::string prompt,
                      std::string context) {
  spawn_coordinator_followup(std::move(state),
                             CoordinatorFollowup{std::move(pool.id), std::move(pool.name),
                                                 std::move(prompt), std::move(context)});
}

}  // namespace vv::pool
