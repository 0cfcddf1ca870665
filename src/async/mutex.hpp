// The one asynchronous mutex of the code base.
//
// `AsyncMutex<>` is a bare lock; `AsyncMutex<T>` also holds the value it guards and its
// guard gives access through `->` and `*`. By default locks are granted strictly in request
// order: an unlock hands the lock straight to the oldest waiter, so a newcomer never overtakes
// the queue (see `BoundedOvertaking` for the other order). Waiting suspends the task and never
// blocks a thread. A waiter that is cancelled (for example by `with_timeout`) leaves the queue; a
// grant that can no longer be delivered is released again, so no waiter can wedge the queue.
//
// Rule: hold a guard for one operation only, never across an event emit, a call into the
// agent runtime or a wait for something else. The mutex must outlive every pending lock
// request; a guard may outlive the mutex harmlessly. All members are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "async/task.hpp"

namespace vv::async {

namespace detail {
struct MutexState;
}

// The other way a lock can pass on when it is released while tasks wait: it is freed, and the
// oldest waiter woken to take it; a task that asks before that waiter runs takes it first, so
// the lock never stands idle while a thread wakes up. A waiter that has waited `longest` is
// handed the lock directly: overtaking never delays it longer. Waiters keep their order among
// themselves. For a lock taken very often for very short work.
struct BoundedOvertaking {
  std::chrono::steady_clock::duration longest = std::chrono::milliseconds(1);
};

template <class T = void>
class AsyncMutex;

template <>
class AsyncMutex<void> {
 public:
  // Owns the lock while alive; movable; unlocks on destruction or `unlock()`.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::exchange(other.state_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() noexcept;
    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend struct detail::MutexState;
    explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  // Strict request order.
  AsyncMutex();
  explicit AsyncMutex(BoundedOvertaking overtaking);
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock (in the mutex's order). Throws boost::system::system_error when the
  // waiting task is cancelled.
  [[nodiscard]] Task<Guard> lock();

  // Takes the lock only when it is free: no holder, and nobody waiting (with
  // `BoundedOvertaking`: nobody owed it directly).
  std::optional<Guard> try_lock();

  // Blocks the calling thread until the lock is granted, in the same queue. For plain threads
  // only: never call it on a runtime worker thread.
  Guard lock_blocking();

  // Number of queued waiters (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : lock_(std::move(other.lock_)), value_(std::exchange(other.value_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      lock_ = std::move(other.lock_);
      value_ = std::exchange(other.value_, nullptr);
      return *this;
    }
    T* operator->() const noexcept { return value_; }
    T& operator*() const noexcept { return *value_; }
    void unlock() noexcept {
      lock_.unlock();
      value_ = nullptr;
    }
    bool owns_lock() const noexcept { return lock_.owns_lock(); }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncMutex;
    Guard(AsyncMutex<>::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex<>::Guard lock_;
    T* value_ = nullptr;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  template <class... Args>
  explicit AsyncMutex(BoundedOvertaking overtaking, Args&&... args)
      : mutex_(overtaking), value_(std::forward<Args>(args)...) {}

  [[nodiscard]] Task<Guard> lock() {
    auto g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }
  std::optional<Guard> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }
  Guard lock_blocking() { return Guard(mutex_.lock_blocking(), &value_); }
  std::size_t waiting() const { return mutex_.waiting(); }

 private:
  AsyncMutex<> mutex_;
  T value_;
};

}  // namespace vv::async
