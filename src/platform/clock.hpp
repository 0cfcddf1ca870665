// The time as code that decides on it or waits for it sees it.
//
// Everything that reads the time to decide something (time-outs, cron, ages of records) or
// waits for a moment asks a `Clock` instead of the system: the program runs on
// `system_clock()`, tests on a `ManualClock` that moves only when told, so that no test waits
// for real time. Code that only stamps a record may keep `utc_now()`.
//
// Every member is thread-safe. The sleeps are awaited inside tasks that run on a strand (every
// task started with `spawn_detached` or `block_on` does) and can be cancelled like any other
// wait (`with_timeout`): the sleep then ends with operation_aborted.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "async/task.hpp"
#include "util/time.hpp"

namespace vv::platform {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The current UTC time: calendar decisions (cron instants, ages of stored records).
  virtual UtcTime now() const = 0;
  // A monotonic instant: intervals and deadlines.
  virtual SteadyTime steady_now() const = 0;

  // Suspends the calling task until `duration` has passed on this clock.
  [[nodiscard]] virtual async::Task<void> sleep_for(async::Duration duration) = 0;
  // Suspends the calling task until `now()` reaches `deadline`; returns at once when it has.
  [[nodiscard]] virtual async::Task<void> sleep_until(UtcTime deadline) = 0;
};

// The real clock. One shared instance.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when a test moves it. Its steady reading starts at an arbitrary
// instant and moves with every `advance`.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(UtcTime start);
  ~ManualClock() override;

  UtcTime now() const override;
  SteadyTime steady_now() const override;
  [[nodiscard]] async::Task<void> sleep_for(async::Duration duration) override;
  [[nodiscard]] async::Task<void> sleep_until(UtcTime deadline) override;

  // Moves the clock forward and wakes every sleeper whose moment has come. A negative
  // duration is refused (std::invalid_argument): the steady reading never goes back.
  void advance(async::Duration by);
  // Moves the clock forward to `t` (same as `advance(t - now())`).
  void advance_to(UtcTime t);

  // How many tasks sleep on this clock right now.
  std::size_t sleepers() const;
  // Blocks the calling thread (never a runtime worker) until at least `count` tasks sleep on
  // this clock, or `real_limit` of real time passes: false then.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

namespace detail {
[[nodiscard]] async::Task<bool> run_with_time_limit_erased(Clock& clock, async::Duration limit,
                                                           async::Task<void> task);
}

// Runs `task` until it completes or `limit` passes on `clock`. At the limit the task is
// cancelled where it stands (its guards are released) and the result is empty. An exception
// from the task itself propagates.
template <class T>
[[nodiscard]] async::Task<std::optional<T>> with_time_limit(Clock& clock, async::Duration limit,
                                                            async::Task<T> task) {
  std::optional<T> out;
  bool done = co_await detail::run_with_time_limit_erased(
      clock, limit, [](async::Task<T> t, std::optional<T>& o) -> async::Task<void> {
        o.emplace(co_await std::move(t));
      }(std::move(task), out));
  if (!done) co_return std::nullopt;
  co_return std::move(out);
}

// The void form: true when the task completed, false when the limit cut it off.
[[nodiscard]] inline async::Task<bool> with_time_limit(Clock& clock, async::Duration limit,
                                                       async::Task<void> task) {
  return detail::run_with_time_limit_erased(clock, limit, std::move(task));
}

}  // namespace vv::platform
