// One asynchronous mutex per key (a session id, a task id): work on one key runs one at a time
// while other keys run freely. A key's mutex is made when the key is first asked for and
// dropped when its last holder or waiter lets go, so the table holds only the keys in use.
//
// Order and waiting are `AsyncMutex<>`'s (strict request order; a cancelled waiter leaves).
// A guard may outlive the `KeyedMutex` harmlessly. All members are thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "async/mutex.hpp"
#include "async/task.hpp"

namespace vv::async {

class KeyedMutex {
 public:
  // Holds one key's lock; movable; unlocks on destruction or `unlock()`.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::move(other.mutex_);
        guard_ = std::move(other.guard_);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    // Lets go of the lock first, then of the key's mutex (which may leave the table).
    void unlock() noexcept {
      guard_.unlock();
      mutex_.reset();
    }
    bool owns_lock() const noexcept { return guard_.owns_lock(); }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class KeyedMutex;
    Guard(std::shared_ptr<AsyncMutex<>> mutex, AsyncMutex<>::Guard guard)
        : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
    std::shared_ptr<AsyncMutex<>> mutex_;
    AsyncMutex<>::Guard guard_;
  };

  KeyedMutex();
  ~KeyedMutex();
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Waits for the key's lock. Throws boost::system::system_error when the waiting task is
  // cancelled.
  [[nodiscard]] Task<Guard> lock(std::string key);

  // Number of keys with a holder or a waiter (for tests and diagnostics).
  std::size_t size() const;

 private:
  struct Table;
  std::shared_ptr<AsyncMutex<>> mutex_for(std::string key);
  std::shared_ptr<Table> table_;
};

}  // namespace vv::async
