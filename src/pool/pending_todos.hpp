// The pending-todo pass: one activation, in a task of its own, for every todo still waiting in
// status "todo", either of one pool or (no pool id) of no pool. Neither the pool's nor the
// owner's status is looked at; an activation whose owner is busy leaves its todo waiting.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "pool/pool_error.hpp"
#include "state/app_state.hpp"

namespace vv::pool {

// The number of activations started, or the listing error.
[[nodiscard]] async::Task<std::expected<uint32_t, PoolError>> activate_pending_zir_todos(
    std::shared_ptr<state::AppState> state, std::optional<std::string> pool_id);

}  // namespace vv::pool
