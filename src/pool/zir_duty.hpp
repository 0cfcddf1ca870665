// Sending a Zir on vacation and bringing it back on duty.
//
// A vacation sets the Zir "offline", cancels its open todos with a line in each pool chat
// concerned, interrupts the run of any todo it had in progress (the run then leaves the todo
// cancelled and the Zir offline), and asks the coordinator of the first active pool concerned
// to re-plan. Coming back sets "idle" and asks the same without touching a todo.
//
// The database lock is held from the look-up until the pools concerned are known; events are
// sent, runs flagged and the coordinator run started after it is released.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "pool/pool_error.hpp"
#include "state/app_state.hpp"

namespace vv::pool {

// "Zir '<id>' not found" for an unknown Zir; "BUSY:<name>:<role>" for a vacation of a busy Zir
// without `force`; a store error of the look-up or the status change as its text. Everything
// after the status change is best effort.
[[nodiscard]] async::Task<std::expected<void, PoolError>> set_zir_active(
    std::shared_ptr<state::AppState> state, std::string id, bool active, std::optional<bool> force);

}  // namespace vv::pool
