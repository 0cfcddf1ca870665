// One patrol turn of the coordinator for one pool: a background run in the pool's coordinator
// session with the heartbeat inbox, the project snapshot and guidance chosen by the digest's
// decision. Around the run the host alerts the user when the digest asks for a human (once per
// distinct escalation), posts the reply of a mention turn, posts a state-trigger note when the
// turn left no visible coordination, and raises the pool's heartbeat watermark.
//
// A turn holds its coordinator session's lock throughout (coordinator_run.hpp); the database
// and watermark locks are taken per step and never across the run.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "pool/coordinator/coordinator_run.hpp"
#include "pool/coordinator/heartbeat_context.hpp"
#include "state/app_state.hpp"

namespace vv::pool {

// The turn's user prompt and its background context.
std::string patrol_prompt(std::string_view base_prompt, const PoolHeartbeatContext& context);
std::string patrol_instructions(const PoolHeartbeatContext& context, std::string_view trigger);

// The note posted when the turn produced no visible coordination although it was needed; none
// when no note is due. `coordinator_spoke`: the coordinator posted into the pool during the
// turn.
std::optional<std::string> state_trigger_note(const ProjectStateDigest& digest,
                                              std::string_view trigger, std::string_view reply,
                                              bool coordinator_spoke);

// Takes the pool's turn lock, then runs the turn.
[[nodiscard]] async::Task<std::expected<void, std::string>> heartbeat_patrol(
    std::shared_ptr<state::AppState> state, std::string base_prompt, PoolHeartbeatContext context,
    std::string trigger);

// The turn for a caller that holds the lock of `context.session_id` already. Whatever the
// outcome, the pool's patrol mark becomes what this context saw.
[[nodiscard]] async::Task<std::expected<void, std::string>> heartbeat_patrol_locked(
    std::shared_ptr<state::AppState> state, std::string base_prompt, PoolHeartbeatContext context,
    std::string trigger, const CoordinatorBook::TurnLock& held);

}  // namespace vv::pool
