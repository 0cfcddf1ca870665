// The skill curator's periodic entry point.
//
// The curator is not part of this build yet: the call logs that it was skipped (debug).
#pragma once

#include "async/task.hpp"
#include "state/app_state.hpp"

namespace vv::skills {

// Decides by itself whether a curator pass is due and runs it; its outcome is not reported.
[[nodiscard]] async::Task<void> curator_maybe_run(state::AppState state);

}  // namespace vv::skills
