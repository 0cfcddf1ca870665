// A fair asynchronous reader-writer lock for the gateway's registry and its channels.
//
// Every request, shared or exclusive, first passes one fair `AsyncMutex` in request order;
// a writer keeps it while it waits for the readers already inside to leave and while it
// holds the lock, so readers that come after a waiting writer wait behind it. A waiter that
// is cancelled (for example by a time limit) leaves without holding anything. The lock must
// outlive its pending requests; guards keep what they need alive. Thread-safe.
#pragma once

#include <atomic>
#include <memory>

#include "async/channel.hpp"
#include "async/mutex.hpp"
#include "async/task.hpp"

namespace vv::gateway {

class SharedAsyncLock {
  struct State {
    async::AsyncMutex<> turnstile;
    std::atomic<std::size_t> readers{0};
    async::Signal readers_gone;
  };

 public:
  class SharedGuard {
   public:
    SharedGuard() = default;
    SharedGuard(SharedGuard&& o) noexcept : state_(std::move(o.state_)) {}
    SharedGuard& operator=(SharedGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~SharedGuard() { unlock(); }
    void unlock() noexcept {
      if (state_ && state_->readers.fetch_sub(1) == 1) state_->readers_gone.set();
      state_.reset();
    }

   private:
    friend class SharedAsyncLock;
    explicit SharedGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  // Holds the turnstile; the state stays alive while it is held.
  struct ExclusiveGuard {
    std::shared_ptr<State> state;
    async::AsyncMutex<>::Guard turnstile;
    void unlock() noexcept { turnstile.unlock(); }
  };

  [[nodiscard]] async::Task<SharedGuard> lock_shared() {
    auto state = state_;
    auto pass = co_await state->turnstile.lock();
    state->readers.fetch_add(1);
    co_return SharedGuard(std::move(state));
  }

  [[nodiscard]] async::Task<ExclusiveGuard> lock() {
    auto state = state_;
    auto pass = co_await state->turnstile.lock();
    // A stale wake-up only sends the loop round once more.
    while (state->readers.load() != 0) co_await state->readers_gone.wait();
    co_return ExclusiveGuard{std::move(state), std::move(pass)};
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vv::gateway
