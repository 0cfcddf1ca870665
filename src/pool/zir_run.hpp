// The registration of a Zir's run in the active-run registry under its run key
// "zir_" + Zir id + "_" + pool id (the key the cancel and pause commands flag), of a
// coordinator turn under its session id, and the cancellation of a todo's or a pool's runs.
//
// A Zir's run is also registered under the Zir id and the todo id, with the same flag, so that
// the periodic stale-state reset leaves a live run's rows alone and deleting the todo finds
// its run. Each call takes the registry's lock for itself only.
//
// Whoever stops a run raises its flag before it removes the rows the run works on and again
// after; a run looks at its rows only after it registered. So a run either sees its rows gone
// or gets flagged, and never starts paid work for what was removed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "state/app_state.hpp"

namespace vv::pool {

// "zir_" + Zir id + "_" + pool id (the empty text for a todo outside any pool).
std::string zir_run_key(std::string_view zir_id, std::string_view pool_id);

struct ZirRunRegistration {
  std::vector<std::string> keys;
  state::CancelFlag flag;
};

// A coordinator turn in `session_id` ("ondrelle_pool_" + pool id).
[[nodiscard]] async::Task<ZirRunRegistration> register_coordinator_run(state::AppState& state,
                                                                       std::string session_id);

[[nodiscard]] async::Task<ZirRunRegistration> register_zir_run(state::AppState& state,
                                                               std::string zir_id,
                                                               std::string pool_id,
                                                               std::string todo_id);

// Removes the keys that still hold this registration's flag.
[[nodiscard]] async::Task<void> unregister_zir_run(state::AppState& state,
                                                   ZirRunRegistration registration);

// Raises the flag of the todo's run; false when none is registered.
[[nodiscard]] async::Task<bool> cancel_todo_run(state::AppState& state, std::string todo_id);

// Raises the flag of every Zir run of the pool (keys "zir_" + any Zir id + "_" + pool id; an
// empty pool id names none); the keys flagged, in key order.
[[nodiscard]] async::Task<std::vector<std::string>> cancel_pool_runs(state::AppState& state,
                                                                     std::string pool_id);

// The same, and the pool's coordinator turn: all that runs for a pool being deleted.
[[nodiscard]] async::Task<std::vector<std::string>> cancel_all_pool_runs(state::AppState& state,
                                                                         std::string pool_id);

}  // namespace vv::pool
