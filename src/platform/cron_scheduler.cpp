/*
 * Keeps cron jobs in an id-ordered map inside a shared Impl guarded by one mutex, and fires them
 * from a loop on the given clock. start spawns the loop. Each pass sleeps one check interval,
 * collects every job whose next instant has passed, advances each one's next instant and spawns
 * one detached firing per job outside the lock. Each firing looks its job up again before calling
 * the callback, and shutdown only sets a flag that the loop and the firings read.
 */
#include "platform/cron_scheduler.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/cron.hpp"

namespace vv::platform {

namespace {
constexpr auto kCheckInterval = std::chrono::milliseconds(500);
}

CronJobId CronJobId::random() {
  // One generator per thread, so concurrent add calls share no generator state.
  thread_local boost::uuids::random_generator gen;
  boost::uuids::uuid u = gen();
  CronJobId id;
  std::copy(u.begin(), u.end(), id.bytes.begin());
  return id;
}

std::string CronJobId::to_string() const {
  boost::uuids::uuid u;
  std::copy(bytes.begin(), bytes.end(), u.begin());
  return boost::uuids::to_string(u);
}

struct CronScheduler::Impl {
  struct Job {
    CronSchedule schedule;
    CronCallback callback;
    std::optional<UtcTime> next;
  };

  async::Runtime& runtime;
  Clock& clock;
  mutable std::mutex mutex;
  std::map<CronJobId, Job> jobs;
  bool started = false;
  bool stopping = false;
  std::size_t firings = 0;

  Impl(async::Runtime& rt, Clock& c) : runtime(rt), clock(c) {}

  // One firing: runs the job's callback unless the job was removed before the firing began,
  // so a remove() either comes first (no firing) or after the firing began. The callback runs
  // without the lock: a task may start on the spawning thread and call back into the
  // scheduler at once.
  [[nodiscard]] static async::Task<void> fire(std::shared_ptr<Impl> self, CronJobId id,
                                              UtcTime due) {
    CronCallback callback;
    {
      std::lock_guard lock(self->mutex);
      auto it = self->jobs.find(id);
      // A remove or shutdown since fire_due picked the job ends the firing here. The callback is
      // copied, so the job may be removed while it runs.
      if (self->stopping || it == self->jobs.end()) co_return;
      callback = it->second.callback;
    }
    co_await callback(id, due);
  }

  // Starts a firing of every due job; called from the check loop.
  static void fire_due(const std::shared_ptr<Impl>& self) {
    const UtcTime now = self->clock.now();
    std::vector<std::pair<CronJobId, UtcTime>> due_jobs;
    {
      std::lock_guard lock(self->mutex);
      if (self->stopping) return;
      for (auto& [id, job] : self->jobs) {
        // A job with no next instant never fires.
        if (!job.next || *job.next > now) continue;
        due_jobs.emplace_back(id, *job.next);
        // The next instant comes from now, not from the due instant, so a late check fires once.
        // Example: an every-second job due at 12:00:01 and checked at 12:00:03.2 fires once for
        // 12:00:01, and its next instant becomes 12:00:04.
        job.next = job.schedule.next_after(now);
        ++self->firings;
      }
    }
    for (const auto& [id, due] : due_jobs) {
      async::spawn_detached(self->runtime, fire(self, id, due));
    }
  }

  [[nodiscard]] static async::Task<void> check_loop(std::shared_ptr<Impl> self) {
    while (true) {
      // The sleep comes first, so nothing fires until one interval has passed on the clock; with a
      // manual clock the loop moves only when the clock is advanced.
      co_await self->clock.sleep_for(kCheckInterval);
      {
        std::lock_guard lock(self->mutex);
        if (self->stopping) co_return;
      }
      fire_due(self);
    }
  }
};

CronScheduler::CronScheduler(async::Runtime& runtime, Clock& clock)
    : impl_(std::make_shared<Impl>(runtime, clock)) {}

CronScheduler::~CronScheduler() {
  shutdown();
}

void CronScheduler::start() {
  {
    std::lock_guard lock(impl_->mutex);
    // Refused after shutdown, so a stopped scheduler cannot be started again.
    if (impl_->started || impl_->stopping) return;
    impl_->started = true;
  }
  async::spawn_detached(impl_->runtime, Impl::check_loop(impl_));
}

void CronScheduler::shutdown() {
  std::lock_guard lock(impl_->mutex);
  impl_->stopping = true;
}

[[nodiscard]] std::expected<CronJobId, std::string> CronScheduler::add(std::string_view expression,
                                                                       CronCallback callback) {
  auto schedule = CronSchedule::parse(expression);
  if (!schedule) return std::unexpected(schedule.error());
  // Computed before taking the lock; an expression that never matches is stored with no next
  // instant.
  const auto next = schedule->next_after(impl_->clock.now());
  std::lock_guard lock(impl_->mutex);
  CronJobId id;
  // Drawn again when it clashes with an id already in use.
  do {
    id = CronJobId::random();
  } while (impl_->jobs.contains(id));
  impl_->jobs.emplace(id, Impl::Job{std::move(*schedule), std::move(callback), next});
  return id;
}

bool CronScheduler::remove(const CronJobId& id) {
  std::lock_guard lock(impl_->mutex);
  return impl_->jobs.erase(id) > 0;
}

bool CronScheduler::contains(const CronJobId& id) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->jobs.contains(id);
}

std::optional<UtcTime> CronScheduler::next_due(const CronJobId& id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->jobs.find(id);
  if (it == impl_->jobs.end()) return std::nullopt;
  return it->second.next;
}

std::size_t CronScheduler::firings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->firings;
}

std::size_t CronScheduler::job_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->jobs.size();
}

}  // namespace vv::platform
