/*
 * A first-come-first-served counting semaphore for tasks, whose counter and queue of waiters live
 * in one shared State, so a Permit keeps that state alive after the semaphore itself is gone.
 * `acquire` takes a permit at once when one is free, or queues a Waiter and suspends on its
 * Signal. A released Permit calls `give_back`, which hands the permit to the oldest waiter or adds
 * it back to the count. A waiter's `granted` flag, written under the mutex, lets a cancelled
 * waiter tell whether it already owns a permit.
 */
#include "async/semaphore.hpp"

#include <deque>
#include <mutex>

#include "async/channel.hpp"

namespace vv::async {

struct AsyncSemaphore::State {
  struct Waiter {
    Signal granted_signal;
    bool granted = false;
  };

  mutable std::mutex mu;
  std::size_t available = 0;
  std::deque<std::shared_ptr<Waiter>> queue;

  // Hands the permit to the oldest waiter, or returns it to the pool.
  void give_back() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu);
      if (queue.empty()) {
        ++available;
        return;
      }
      next = std::move(queue.front());
      queue.pop_front();
      // The flag is set under the lock, so a waiter cancelled after this point knows the permit is
      // its own and passes it on instead of losing it.
      next->granted = true;
    }
    next->granted_signal.set();
  }
};

AsyncSemaphore::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() noexcept {
  // Moving the pointer out empties `state_`, so a later release or the destructor after an
  // explicit release does nothing.
  if (auto s = std::move(state_)) s->give_back();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

AsyncSemaphore::~AsyncSemaphore() = default;

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  std::shared_ptr<State> state = state_;
  auto waiter = std::make_shared<State::Waiter>();
  {
    std::lock_guard lock(state->mu);
    // Requiring an empty queue keeps the order: while tasks are queued, a newcomer queues behind
    // them even if the count is above zero.
    if (state->available > 0 && state->queue.empty()) {
      --state->available;
      co_return Permit(state);
    }
    state->queue.push_back(waiter);
  }
  try {
    co_await waiter->granted_signal.wait();
  } catch (...) {
    bool granted = false;
    {
      std::lock_guard lock(state->mu);
      granted = waiter->granted;
      if (!granted) std::erase(state->queue, waiter);
    }
    // The permit arrived before the cancellation took effect, so it is forwarded to the next
    // waiter or back to the count.
    if (granted) state->give_back();
    throw;
  }
  co_return Permit(state);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace vv::async
