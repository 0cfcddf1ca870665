// Waiting in tests for what another thread or process does, without taking a processor from
// it. A recorder that sees every change owns a `Wakeup` and notifies it, and waiters re-check
// on each notice; what nothing can announce (a file a child writes, a process ending) is
// polled with `wait_until`, which sleeps between looks; a task that sleeps on a manual clock
// is driven with `drive_clock`. Every wait is bounded by real time, so a broken run fails the
// test instead of hanging it. Never a busy loop: on a two-core machine it would starve the
// code under test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/clock.hpp"

namespace vv::test_support {

// Looks at `ready` until it holds, sleeping `step` between looks; false when `limit` of real
// time has passed without it. Only for state nothing announces: where a recorder can notify,
// wait on its `Wakeup` instead.
template <class F>
bool wait_until(F&& ready, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// The notice board of one recorder: the writer calls `notify()` after each change it has made
// visible, and a waiter re-checks its condition on every notice. Thread-safe.
class Wakeup {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++notices_;
    }
    changed_.notify_all();
  }

  // Waits until `ready()` holds, looking at once and after each notice; false when `limit` of
  // real time has passed. `ready` runs without this board's lock, so it may take the
  // recorder's own.
  template <class F>
  bool wait_until(F&& ready, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
      const std::uint64_t seen = notices_;
      lock.unlock();
      if (ready()) return true;
      lock.lock();
      if (!changed_.wait_until(lock, deadline, [&] { return notices_ != seen; })) {
        lock.unlock();
        return ready();
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t notices_ = 0;
};

// How `drive_clock` moves a manual clock.
struct ClockDrive {
  async::Duration step{};
  // Tasks that slept on the clock before the driven one started (a cron scheduler's check):
  // the clock moves only while more than these sleep.
  std::size_t baseline = 0;
  // At most this many steps, as a task may leave a watcher sleeping on the clock that endless
  // steps would wake again and again; then the future is simply awaited.
  int max_steps = std::numeric_limits<int>::max();
  // When set, the clock moves only while this holds (a request is out that nothing answers).
  std::function<bool()> may_step = {};
};

// Moves `clock` on by `how.step` each time a task sleeps on it, until `future` is ready, and
// answers its value. Between looks it blocks on the clock's sleeper count or on the future.
template <class T>
T drive_clock(platform::ManualClock& clock, std::future<T>& future, const ClockDrive& how) {
  constexpr std::chrono::milliseconds kLook{20};
  int steps = how.max_steps;
  while (steps > 0 && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (how.may_step && !how.may_step()) {
      future.wait_for(kLook);
      continue;
    }
    if (clock.wait_for_sleepers(how.baseline + 1, kLook)) {
      clock.advance(how.step);
      --steps;
    }
  }
  return future.get();
}

}  // namespace vv::test_support
