// What the Zir changes (profile update, duty and vacation, dismissal) share: the active pools a
// change concerns, the status lines they post there, and the one coordinator run that follows
// a change in the first of those pools.
//
// The look-ups take the caller's locked connection. The follow-up is a detached task that takes
// the locks it needs itself.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pool/pool_error.hpp"
#include "state/app_state.hpp"
#include "store/pool_records.hpp"
#include "store/sqlite.hpp"

namespace vv::pool {

// The Zir a change names (exact id, else a unique id prefix of at least 6 bytes); "Zir '<id>'
// not found" when there is none, or the database's text.
[[nodiscard]] std::expected<store::Zir, PoolError> find_changed_zir(store::Connection& conn,
                                                                    const std::string& id);

// An active pool a Zir change concerns.
struct AffectedPool {
  std::string id;
  std::string name;
};

// The pools of these ids whose status is exactly "active", by name and then id; missing pools
// and pools that fail to load are dropped.
std::vector<AffectedPool> active_pools_of(store::Connection& conn,
                                          const std::set<std::string>& pool_ids);

// The pool names joined with "、".
std::string joined_pool_names(const std::vector<AffectedPool>& pools);

// A front-end event to every window, once the caller released the database lock; a failed
// emit is dropped.
struct PendingEvent {
  std::string name;
  nlohmann::json payload;
};
void emit_all(const state::AppState& state, const std::vector<PendingEvent>& events);

// Appends a "system" status line ("status_update", the metadata as compact JSON with sorted
// keys) to a pool's chat and queues "pool_message_" + pool id with `payload`. A failed insert
// is dropped; the event is queued either way.
void post_change_line(store::Connection& conn, std::string_view pool_id, std::string_view line,
                      const nlohmann::json& metadata, const nlohmann::json& payload,
                      std::vector<PendingEvent>& events);

// Starts one coordinator turn in the pool's coordinator session, after any turn of that session
// that runs (coordinator_run.hpp), with the prompt as the user turn and the context as its
// background. Does not wait; the run's outcome is dropped.
void run_zir_followup(std::shared_ptr<state::AppState> state, AffectedPool pool, std::string prompt,
                      std::string context);

}  // namespace vv::pool
