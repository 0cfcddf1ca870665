// The coordinator's global heartbeat turn.
//
// The coordinator is not part of this build yet: the call logs that it was skipped (debug)
// and answers absent (no turn ran).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "state/app_state.hpp"

namespace vv::coordination {

// One heartbeat turn of the coordinator with the patrol prompt; absent when no turn can run
// in this build, else success or the error text.
[[nodiscard]] async::Task<std::optional<std::expected<void, std::string>>> run_global_heartbeat(
    state::AppState state, std::string prompt, std::string trigger);

}  // namespace vv::coordination
