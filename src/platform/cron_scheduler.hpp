// The cron job scheduler: jobs held in memory, fired on a `Clock`.
//
// A job is a `CronSchedule` (six fields, seconds first, UTC; platform/cron.hpp) and a
// callback. Once `start()` has run, the scheduler checks every 500 ms of its clock for due
// jobs; each due job's callback is started as its own detached task on the runtime with the
// instant it was due for, and the job's next instant is computed from the current time
// (firings missed while the process was stopped or asleep are not made up). Jobs live until
// removed or until the scheduler is dropped; nothing survives a restart.
//
// Ids are random 128-bit values. After `remove` returns, the job fires no more (a firing
// already started runs to its end). Every member is thread-safe; the scheduler may be shared.
// Callbacks never run under the scheduler's lock, so they may call its members. The runtime
// and the clock must outlive it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "util/time.hpp"

namespace vv::platform {

class Clock;

struct CronJobId {
  std::array<uint8_t, 16> bytes{};

  static CronJobId random();
  // 36 lowercase characters, 8-4-4-4-12.
  std::string to_string() const;
  auto operator<=>(const CronJobId&) const = default;
};

// Receives the job's id and the instant it was due for.
using CronCallback = std::function<async::Task<void>(CronJobId job, UtcTime due)>;

class CronScheduler {
 public:
  CronScheduler(async::Runtime& runtime, Clock& clock);
  ~CronScheduler();
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Starts the periodic check. Calling it again does nothing.
  void start();
  // Ends the periodic check; jobs stay but fire no more.
  void shutdown();

  // Adds a job; fails with the expression's parse error.
  [[nodiscard]] std::expected<CronJobId, std::string> add(std::string_view expression,
                                                          CronCallback callback);
  // Removes the job; false when no job has that id.
  bool remove(const CronJobId& id);
  // Whether the job is still there (it was added and not removed since).
  bool contains(const CronJobId& id) const;

  // The next instant the job is due for (absent: unknown job, or one that never fires).
  std::optional<UtcTime> next_due(const CronJobId& id) const;
  // How many firings were started since the scheduler was made, over all jobs (diagnostics
  // and tests).
  std::size_t firings() const;
  std::size_t job_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vv::platform
