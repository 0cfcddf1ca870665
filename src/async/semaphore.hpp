// A counting asynchronous semaphore, first come first served.
//
// `acquire` hands out one of a fixed number of permits, waiting in request order while none
// is free; the returned `Permit` gives it back when destroyed. A freed permit goes straight to
// the oldest waiter, so a newcomer never overtakes the queue. A waiter that is cancelled leaves
// the queue (a permit granted to it meanwhile is passed on). Waiting suspends the task, never a
// thread. The semaphore must outlive pending `acquire` calls; a permit may outlive it. All
// members are thread-safe.
#pragma once

#include <cstddef>
#include <memory>

#include "async/task.hpp"

namespace vv::async {

class AsyncSemaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release() noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit in request order. Throws boost::system::system_error when the waiting
  // task is cancelled.
  [[nodiscard]] Task<Permit> acquire();

  // Permits free right now, and tasks waiting for one (for tests and diagnostics).
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vv::async
