// The pending-todo pass: every todo still waiting in "todo" (of one pool, or of no pool) is
// claimed for its owner, one after another, and each claimed todo runs in a task of its own.
// The pass waits for the claims, not for the runs; the claim keeps a todo from running twice,
// and a todo whose own run or whose Zir's run is still registered as live (its flag raised by a
// pause, say, but not ended yet) is left for a later pass, so a Zir never works on two todos at
// once.
//
// The database lock is held for the listing and for each claim; the active-run registry is read
// after the listing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "pool/pool_error.hpp"
#include "state/app_state.hpp"

namespace vv::host {
class AppHandle;
}

namespace vv::pool {

inline constexpr const char* kStateUnavailableText = "Tormalind state is unavailable";

// How many todos were claimed and started, newest todo first (a todo left queued or whose
// owner is no Zir is not counted); the listing's error otherwise.
// Without a pool id only todos outside every pool, with one only that pool's todos.
[[nodiscard]] async::Task<std::expected<uint32_t, PoolError>> activate_pending_zir_todos(
    std::shared_ptr<state::AppState> state, std::optional<std::string> pool_id);

// The same with the state registered in the application.
[[nodiscard]] async::Task<std::expected<uint32_t, PoolError>> activate_pending_zir_todos_for_app(
    host::AppHandle& app, std::optional<std::string> pool_id);

}  // namespace vv::pool
