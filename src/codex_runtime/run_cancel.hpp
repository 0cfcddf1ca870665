// Stopping whatever runs in a session, the one cancel the chat, IM and phone paths share.
//
// A session's agent work is stopped through three mechanisms, all raised by one call: the
// flag of a run the application registered for the session (`state::RunningTasks`), the
// session's interactive turn (its cancelled flag, and "turn/interrupt" when it runs on the
// runtime, turn_cancel.hpp) and the cancel flag of its headless run. Each step runs whatever
// the one before found; each takes its own lock for one look-up, so none waits on another.
#pragma once

#include <string>

#include "async/task.hpp"

namespace vv::state {
struct AppState;
}

namespace vv::codex_runtime {

// What a session's cancel found.
struct SessionRunCancel {
  bool registered = false;  // a run the application registered for the session was flagged
  bool background = false;  // the session's headless run was flagged
};

// Flags the session's registered runs, cancels its interactive turn (waiting for the
// interrupt to settle, or for the safety stop, as `cancel_session_turn` does; its failure is
// dropped) and raises its headless run's flag, in that order. Without a runtime registered
// with the application only the first step runs.
[[nodiscard]] async::Task<SessionRunCancel> cancel_session_run(const state::AppState& state,
                                                               std::string session_id);

}  // namespace vv::codex_runtime
