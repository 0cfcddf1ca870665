// Todo activation: the one way a todo becomes an agent run. It claims the todo for its owner
// Zir (refused while the Zir works on another todo, or when the todo is already in progress),
// marks the Zir busy, runs one transient agent turn in the Zir's role, posts the final text
// into the pool chat as the Zir's result, and closes the todo as done, or as blocked with the
// run's error.
//
// The database lock is taken per step and never held across the run; the claim's check and
// update run under one hold, so a todo is never claimed twice. The run is registered in the
// active-run registry for its duration (zir_run.hpp); raising its flag stops it. A todo deleted
// or cancelled while its run goes on gets no result, and a run stopped on request (delete,
// pause, cancel) leaves its Zir idle, not in error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "pool/pool_error.hpp"
#include "state/app_state.hpp"
#include "store/main_connection.hpp"
#include "store/pool_records.hpp"

namespace vv::host {
class AppHandle;
}

namespace vv::pool {

inline constexpr const char* kOwnerBusyMessage = "该人员已有进行中的任务，任务保留在待办队列。";
// The reply of an activation whose todo was taken away before its run started.
inline constexpr const char* kStoppedBeforeRunText =
    "the todo was withdrawn before its run started";

struct ActivationOutcome {
  std::optional<int64_t> result_message_id;
  store::ZirTodo todo;
  std::string reply;
  bool completed = false;
  // True when the todo was left queued (the owner is busy or the todo is already running).
  bool busy = false;
};

// The texts handed to the run.
std::string zir_task_prompt(const store::Zir& zir, const store::ZirTodo& todo);
std::string zir_developer_instructions(const store::Zir& zir);

// Claims and runs `todo`. A database failure or a missing owner is the error.
[[nodiscard]] async::Task<std::expected<ActivationOutcome, PoolError>> activate_zir_todo(
    std::shared_ptr<state::AppState> state, store::ZirTodo todo);

// Runs the activation in a task of its own; a failure is logged ("Codex Corbelin task
// failed").
void spawn_todo_activation(std::shared_ptr<state::AppState> state, store::ZirTodo todo);

}  // namespace vv::pool
