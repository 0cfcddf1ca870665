// Todo activation: the one way a todo becomes an agent run. It claims the todo for its owner
// Zir (refused while the Zir works on another todo or is on vacation, when the todo no longer
// waits in "todo", or while its pool is paused or archived), marks the Zir busy, runs one
// transient agent turn in the Zir's role, posts the final text into the pool chat as the Zir's
// result, and closes the todo as done, or as blocked with the run's error. A todo left in the queue
// changes nothing.
//
// The database lock is taken per step and never held across the run; the claim's check and
// update run under one hold, so a todo is never claimed twice. The run is registered in the
// active-run registry for its duration (state/running_tasks.hpp); raising its flag stops it. A
// todo deleted or cancelled while its run goes on gets no result, and a run stopped on request
// (delete, pause, cancel) leaves its Zir idle, not in error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
// A todo of a paused pool waits in the queue until the pool is resumed.
inline constexpr const char* kPausedPoolQueueText = "项目已暂停，任务保留在待办队列，恢复后执行。";
// The reply of an activation whose todo was taken away before its run started.
inline constexpr const char* kStoppedBeforeRunText =
    "the todo was withdrawn before its run started";

struct ActivationOutcome {
  std::optional<int64_t> result_message_id;
  store::ZirTodo todo;
  std::string reply;
  bool completed = false;
  // True when the todo was left queued (the owner is busy or on vacation, its pool is paused
  // or archived, or the todo is already running); `reply` then says why.
  bool busy = false;
};

// A Zir on vacation (status "offline") takes no new work: its todos are not claimed, and a
// mention of it is refused with this line.
std::string zir_on_vacation_text(std::string_view name);

// The texts handed to the run.
std::string zir_task_prompt(const store::Zir& zir, const store::ZirTodo& todo);
std::string zir_developer_instructions(const store::Zir& zir);

// Claims and runs `todo`. A database failure or a missing owner is the error.
[[nodiscard]] async::Task<std::expected<ActivationOutcome, PoolError>> activate_zir_todo(
    std::shared_ptr<state::AppState> state, store::ZirTodo todo);

// Claims `todo` now and, when it was claimed, runs the rest of the activation in a task of its
// own (a failure logged as below). Whether the todo was claimed: false when it stays queued
// (the owner busy or on vacation, the pool paused or archived, the todo no longer waiting) or
// without a running application. A database failure or a missing owner is the error.
[[nodiscard]] async::Task<std::expected<bool, PoolError>> start_claimed_todo_run(
    std::shared_ptr<state::AppState> state, store::ZirTodo todo);

// Runs the activation in a task of its own; a failure is logged ("Codex Corbelin task
// failed").
void spawn_todo_activation(std::shared_ptr<state::AppState> state, store::ZirTodo todo);

// Starts (in a task of its own) the Zir's oldest todo still queued in an active pool, if any.
// Called when something freed the Zir or its pool; never from a timer.
[[nodiscard]] async::Task<void> start_next_queued_todo(std::shared_ptr<state::AppState> state,
                                                       std::string zir_id);

}  // namespace vv::pool
