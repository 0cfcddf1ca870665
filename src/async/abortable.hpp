// A task that the code which started it can stop and wait for.
//
// `spawn_abortable` starts a task like `spawn_detached` (own strand, escaping exceptions are
// panics) and hands back a `TaskHandle`. `abort` asks the task to stop through Asio's terminal
// cancellation: its current wait (or, when it is in blocking work, its next one) ends with
// operation_aborted and the task unwinds, releasing its guards; that ending is not a panic.
// `wait` returns once the task has ended, whichever way; cancelling a `wait` (a time limit)
// leaves the task running. Handles are copyable and thread-safe; an empty handle counts as
// ended. A task still pending when the runtime stops is destroyed, and its waiters with it.
#pragma once

#include <memory>

#include "async/task.hpp"

namespace vv::async {

class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop; does nothing once it has ended.
  void abort() const;
  bool finished() const;
  // Until the task has ended. Throws boost::system::system_error when the waiting task is
  // cancelled.
  [[nodiscard]] Task<void> wait() const;

 private:
  friend TaskHandle spawn_abortable(Runtime&, Task<void>, ErrorCallback);
  struct State;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

[[nodiscard]] TaskHandle spawn_abortable(Runtime& runtime, Task<void> task,
                                         ErrorCallback on_error = {});

}  // namespace vv::async
