// A direct "@!" mention of the coordinator in a pool chat: one patrol turn of the coordinator
// in that pool, answering the newest direct mention among the pool's newest 200 lines.
//
// The task waits for any coordinator turn of the pool that runs, then reads the pool, so it
// answers from the chat as that turn left it. Its only outputs are the turn, log lines and, on
// failure, one "处理失败：" note in the pool chat.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "pool/coordinator/heartbeat_context.hpp"
#include "state/app_state.hpp"

namespace vv::pool {

inline constexpr std::string_view kOndrelleTarget = "pool::ondrelle";

// The context for the newest direct coordinator mention of the window (its watermark just
// below that message); none without a mention or when the pool needs no turn.
std::optional<PoolHeartbeatContext> find_mention_context(
    const store::PoolSession& pool, const std::vector<store::PoolMessage>& messages,
    const std::vector<store::ZirTodo>& todos, const std::vector<std::string>& zir_ids);

[[nodiscard]] async::Task<void> dispatch_coordinator_mention(std::shared_ptr<state::AppState> state,
                                                             std::string pool_id,
                                                             std::string trigger);

// The dispatch in a task of its own; returns at once.
void spawn_mention_dispatch(std::shared_ptr<state::AppState> state, std::string pool_id);

}  // namespace vv::pool
