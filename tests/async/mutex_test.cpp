#include "async/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "support/wait.hpp"

namespace vv::async {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, GrantsLocksStrictlyInRequestOrder) {
  Runtime rt({.workers = 4, .blocking_threads = 1});
  AsyncMutex<std::vector<int>> order;
  auto held = order.try_lock();
  ASSERT_TRUE(held);

  constexpr int kWaiters = 50;
  std::atomic<int> finished{0};
  // Holders keep the lock until the test has tried to barge in; without this gate a loaded
  // machine can run every waiter to its end before the test thread looks.
  std::atomic<bool> gate_open{false};
  for (int i = 0; i < kWaiters; ++i) {
    spawn_detached(rt,
                   [](AsyncMutex<std::vector<int>>* m, int id, std::atomic<int>* f,
                      std::atomic<bool>* gate) -> Task<void> {
                     auto g = co_await m->lock();
                     g->push_back(id);
                     co_await sleep_for(0ms);  // give other workers a chance to barge in while held
                     while (!gate->load()) co_await sleep_for(1ms);
                     ++*f;
                   }(&order, i, &finished, &gate_open));
    // Each request is queued before the next one is made.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return order.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held->unlock();
  // The lock went straight to the oldest waiter: nobody can take it in between.
  EXPECT_FALSE(order.try_lock().has_value());
  gate_open = true;
  ASSERT_TRUE(test_support::wait_until([&] { return finished.load() == kWaiters; }));

  auto g = order.lock_blocking();
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(*g, expected);
}

// Both orders: strict, and overtaking (with a bound short enough that both of its ways of
// passing the lock on happen).
class AsyncMutexOrders : public testing::TestWithParam<bool> {};

TEST_P(AsyncMutexOrders, GuardTheValueUnderContention) {
  Runtime rt({.workers = 4, .blocking_threads = 1});
  auto make = [](bool overtaking) {
    return overtaking ? std::make_unique<AsyncMutex<long>>(
                            BoundedOvertaking{std::chrono::microseconds(50)}, 0)
                      : std::make_unique<AsyncMutex<long>>(0);
  };
  auto owned = make(GetParam());
  AsyncMutex<long>& counter = *owned;
  constexpr int kTasks = 16, kRounds = 500;
  std::atomic<int> done{0};
  for (int t = 0; t < kTasks; ++t) {
    spawn_detached(rt, [](AsyncMutex<long>* c, std::atomic<int>* d) -> Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto g = co_await c->lock();
        long v = *g;
        if (r % 50 == 0) co_await sleep_for(0ms);
        *g = v + 1;
      }
      ++*d;
    }(&counter, &done));
  }
  // Plain threads share the same queue.
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto g = counter.lock_blocking();
        ++*g;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(test_support::wait_until([&] { return done.load() == kTasks; }));
  EXPECT_EQ(*counter.lock_blocking(), long{kTasks + 2} * kRounds);
}

INSTANTIATE_TEST_SUITE_P(Both, AsyncMutexOrders, testing::Values(false, true));

// Waiters whose wake-ups the test runs by hand (`poll`), so that a running task can be seen
// taking a freed lock before the woken waiter gets to it.
TEST(AsyncMutex, AnOvertakingLockGoesToARunningTaskFirstAndItsWaitersKeepTheirOrder) {
  AsyncMutex<std::vector<std::string>> m(BoundedOvertaking{std::chrono::hours(1)});
  auto waiter = [](AsyncMutex<std::vector<std::string>>* m, std::string name) -> Task<void> {
    auto g = co_await m->lock();
    g->push_back(name);
  };
  boost::asio::io_context ctx;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  boost::asio::co_spawn(ctx, waiter(&m, "woken"), boost::asio::detached);
  ctx.poll();
  ASSERT_EQ(m.waiting(), 1u);

  held->unlock();  // freed; the waiter's wake-up has not run yet
  auto runner = m.try_lock();
  ASSERT_TRUE(runner) << "a running task takes the freed lock";
  ctx.poll();  // the woken waiter finds it taken and goes back in front
  EXPECT_EQ(m.waiting(), 1u);
  boost::asio::co_spawn(ctx, waiter(&m, "later"), boost::asio::detached);
  ctx.poll();
  ASSERT_EQ(m.waiting(), 2u);

  (*runner)->push_back("runner");
  runner->unlock();
  ctx.poll();
  auto after = m.try_lock();
  ASSERT_TRUE(after);
  EXPECT_EQ(**after, (std::vector<std::string>{"runner", "woken", "later"}));
}

// A task on `ctx` that waits for the lock and sets `got` once it has it.
void spawn_waiter(boost::asio::io_context& ctx, AsyncMutex<>& m, bool& got) {
  boost::asio::co_spawn(
      ctx,
      [](AsyncMutex<>* m, bool* got) -> Task<void> {
        auto g = co_await m->lock();
        *got = true;
      }(&m, &got),
      boost::asio::detached);
}

// A task on `ctx` that waits for the lock; its context is destroyed before it can resume.
void spawn_doomed_waiter(boost::asio::io_context& ctx, AsyncMutex<>& m) {
  boost::asio::co_spawn(
      ctx,
      [](AsyncMutex<>* m) -> Task<void> {
        auto g = co_await m->lock();
        ADD_FAILURE() << "the waiter must never resume";
      }(&m),
      boost::asio::detached);
}

// A waiter that has waited the bound is handed the lock: nobody can take it in between.
TEST(AsyncMutex, AWaiterPastTheOvertakingBoundIsHandedTheLock) {
  AsyncMutex<> m(BoundedOvertaking{std::chrono::steady_clock::duration::zero()});
  boost::asio::io_context ctx;
  bool got = false;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  spawn_waiter(ctx, m, got);
  ctx.poll();
  ASSERT_EQ(m.waiting(), 1u);
  held->unlock();
  EXPECT_FALSE(m.try_lock().has_value());
  ctx.poll();
  EXPECT_TRUE(got);
}

// The waiter in front is cancelled (as `with_timeout` does at its limit) only once the second
// one queues behind it, whatever the load: it leaves, and the lock goes to the second.
TEST(AsyncMutex, ACancelledWaiterLeavesTheQueue) {
  Runtime rt({.workers = 2, .blocking_threads = 1});
  AsyncMutex<std::vector<std::string>> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);

  auto impatient = [](AsyncMutex<std::vector<std::string>>* m) -> Task<bool> {
    try {
      auto g = co_await m->lock();
      co_return true;
    } catch (const boost::system::system_error&) {
      co_return false;
    }
  };
  auto patient = [](AsyncMutex<std::vector<std::string>>* m, std::string name) -> Task<void> {
    auto g = co_await m->lock();
    g->push_back(name);
  };
  auto strand = boost::asio::make_strand(rt.context());
  boost::asio::cancellation_signal cancel;
  std::promise<bool> impatient_result;
  boost::asio::co_spawn(
      strand, impatient(&m),
      boost::asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr, bool got) { impatient_result.set_value(got); }));
  ASSERT_TRUE(test_support::wait_until([&] { return m.waiting() == 1; }));
  spawn_detached(rt, patient(&m, "second"));
  ASSERT_TRUE(test_support::wait_until([&] { return m.waiting() == 2; }));
  boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });

  EXPECT_FALSE(impatient_result.get_future().get());
  EXPECT_EQ(m.waiting(), 1u);
  held->unlock();
  ASSERT_TRUE(test_support::wait_until([&] {
    auto g = m.try_lock();
    return g && (*g)->size() == 1;
  }));
  EXPECT_EQ(*m.try_lock().value(), std::vector<std::string>{"second"});
}

TEST(AsyncMutex, AGrantThatIsNeverDeliveredIsHandedOn) {
  AsyncMutex<> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  {
    // A waiter on a context that is destroyed before it ever resumes.
    boost::asio::io_context doomed;
    spawn_doomed_waiter(doomed, m);
    doomed.poll();
    ASSERT_EQ(m.waiting(), 1u);
    held->unlock();  // granted: the completion now sits unrun in `doomed`
    EXPECT_FALSE(m.try_lock().has_value());
  }
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, AWakeUpForAFreedLockThatNeverRunsPassesItOn) {
  AsyncMutex<> m(BoundedOvertaking{std::chrono::hours(1)});
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  boost::asio::io_context live;
  bool got = false;
  {
    boost::asio::io_context doomed;
    spawn_doomed_waiter(doomed, m);
    doomed.poll();
    spawn_waiter(live, m, got);
    live.poll();
    ASSERT_EQ(m.waiting(), 2u);
    held->unlock();  // freed for the first waiter, whose wake-up now sits unrun in `doomed`
  }
  live.poll();
  EXPECT_TRUE(got);
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, GuardsMoveAndUnlockOnce) {
  AsyncMutex<int> m(3);
  auto a = m.try_lock();
  ASSERT_TRUE(a);
  EXPECT_EQ(**a, 3);
  AsyncMutex<int>::Guard b = std::move(*a);
  EXPECT_FALSE(a->owns_lock());
  EXPECT_TRUE(b.owns_lock());
  EXPECT_FALSE(m.try_lock().has_value());
  b.unlock();
  b.unlock();
  EXPECT_TRUE(m.try_lock().has_value());
}

}  // namespace
}  // namespace vv::async
