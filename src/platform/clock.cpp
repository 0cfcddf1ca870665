/*
 * Implements the real clock, a test clock moved by hand, and the race behind with_time_limit. The
 * manual clock keeps both readings and its sleepers in one shared Impl under a mutex. A sleeping
 * task parks on a timer that never expires. advance marks the sleepers whose deadline has come as
 * due and cancels their timers, and each resumed task reads its flag to tell a clock wake-up from
 * cancellation.
 */
#include "platform/clock.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vv::platform {
namespace asio = boost::asio;

namespace detail {

async::Task<bool> run_with_time_limit_erased(Clock& clock, async::Duration limit,
                                             async::Task<void> task) {
  using namespace asio::experimental::awaitable_operators;
  // The wrapper below always completes normally and leaves the task's exception here, so a failing
  // task still wins the race at once and its exception is rethrown only afterwards.
  std::exception_ptr error;
  // The task's own failure must not count as "the limit won".
  auto guarded = [](async::Task<void> t, std::exception_ptr& out) -> async::Task<void> {
    try {
      co_await std::move(t);
    } catch (...) {
      out = std::current_exception();
    }
  }(std::move(task), error);
  // Whichever side finishes first wins and the other is cancelled; index 0 is the task, index 1
  // the sleep.
  auto winner = co_await (std::move(guarded) || clock.sleep_for(limit));
  if (winner.index() == 1) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace detail

namespace {

class SystemClock final : public Clock {
 public:
  UtcTime now() const override { return utc_now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  async::Task<void> sleep_for(async::Duration duration) override {
    return async::sleep_for(duration);
  }
  async::Task<void> sleep_until(UtcTime deadline) override {
    auto left = deadline - utc_now();
    // A deadline already passed becomes a zero sleep, never a negative duration.
    if (left <= UtcTime::duration::zero()) return async::sleep_for(async::Duration::zero());
    return async::sleep_for(std::chrono::duration_cast<async::Duration>(left));
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

// A sleeper waits on a timer that never expires by itself; `advance` marks it due and
// cancels the timer on the sleeper's own strand, so the timer is only touched there.
struct ManualClock::Impl {
  struct Sleeper {
    UtcTime deadline;
    std::shared_ptr<asio::steady_timer> timer;
    bool due = false;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  UtcTime now;
  SteadyTime steady;
  std::vector<std::shared_ptr<Sleeper>> sleepers;
};

ManualClock::ManualClock(UtcTime start) : impl_(std::make_shared<Impl>()) {
  impl_->now = start;
  // The steady reading starts 24 hours past the steady clock's epoch and moves in step with now on
  // every advance.
  impl_->steady = SteadyTime{} + std::chrono::hours(24);
}

ManualClock::~ManualClock() = default;

UtcTime ManualClock::now() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->now;
}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->steady;
}

async::Task<void> ManualClock::sleep_for(async::Duration duration) {
  co_await sleep_until(now() + std::chrono::duration_cast<UtcTime::duration>(duration));
}

async::Task<void> ManualClock::sleep_until(UtcTime deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto sleeper = std::make_shared<Impl::Sleeper>();
  sleeper->deadline = deadline;
  // Expiry at the largest time point means only a cancel ends the wait.
  sleeper->timer =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  // This copy of the shared Impl keeps the list and the mutex alive for the guard below even if
  // the ManualClock itself is gone.
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mutex);
    // A deadline already reached returns without joining the list, so it never counts as a
    // sleeper.
    if (impl->now >= deadline) co_return;
    impl->sleepers.push_back(sleeper);
  }
  impl->changed.notify_all();
  // Leaves the list also when the frame is destroyed unresumed (its io_context went away):
  // a timer kept in the list would outlive its service.
  struct Leave {
    std::shared_ptr<Impl> impl;
    std::shared_ptr<Impl::Sleeper> sleeper;
    ~Leave() {
      {
        std::lock_guard lock(impl->mutex);
        std::erase(impl->sleepers, sleeper);
      }
      impl->changed.notify_all();
    }
  } leave{impl, sleeper};

  boost::system::error_code ec;
  co_await sleeper->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));

  // The timer is cancelled both by advance and by task cancellation. advance sets due under the
  // lock before it posts the cancel, so once the wait resumes this flag tells the two apart.
  bool due;
  {
    std::lock_guard lock(impl->mutex);
    due = sleeper->due;
  }
  // Not woken by the clock: the task itself was cancelled.
  if (!due) throw boost::system::system_error(asio::error::operation_aborted);
}

void ManualClock::advance(async::Duration by) {
  if (by < async::Duration::zero()) throw std::invalid_argument("a clock does not go back");
  std::vector<std::shared_ptr<Impl::Sleeper>> woken;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->now += std::chrono::duration_cast<UtcTime::duration>(by);
    impl_->steady += by;
    for (auto& s : impl_->sleepers) {
      // Example: with now at 12:00:00 and a sleeper due at 12:00:05, advance(5s) makes now
      // 12:00:05, which is not before the deadline, so the sleeper is marked; marked sleepers are
      // skipped later.
      if (!s->due && s->deadline <= impl_->now) {
        s->due = true;
        woken.push_back(s);
      }
    }
  }
  // Cancels run outside the lock, each posted to its own timer's executor.
  for (auto& s : woken) {
    asio::post(s->timer->get_executor(), [timer = s->timer] { timer->cancel(); });
  }
}

void ManualClock::advance_to(UtcTime t) {
  // A target before now gives a negative duration, which advance refuses.
  advance(std::chrono::duration_cast<async::Duration>(t - now()));
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(impl_->mutex);
  // Sleepers already marked due but not yet resumed are not counted.
  return std::count_if(impl_->sleepers.begin(), impl_->sleepers.end(),
                       [](const auto& s) { return !s->due; });
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, real_limit, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->sleepers.begin(), impl_->sleepers.end(),
                                                  [](const auto& s) { return !s->due; })) >= count;
  });
}

}  // namespace vv::platform
