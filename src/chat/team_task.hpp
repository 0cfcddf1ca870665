// The team-task dispatch: after the agent created a todo through its "staff_task_create" tool,
// the turn's pump starts this detached task, which reads the todo and asks the pool to start
// it on its owner Zir. Failures are logged at error level ("Codex Corbelin dispatch failed"
// with `error` and `todo_id`) and nothing else; the database lock is held for the read only.
#pragma once

#include <memory>
#include <string>

#include "async/task.hpp"
#include "state/app_state.hpp"

namespace vv::chat {

[[nodiscard]] async::Task<void> dispatch_team_task(std::shared_ptr<state::AppState> state,
                                                   std::string todo_id);

}  // namespace vv::chat
