/*
 * Tests KeyedMutex, a table of async locks keyed by string. Each key allows one holder while other
 * keys proceed. A key's entry leaves with its last holder or waiter, including a cancelled waiter.
 * A guard may be unlocked after the table is gone. Counters are checked under multi-threaded
 * contention. Most tests use the take helper, which parks the guard in the test's variable so the
 * test decides when to unlock.
 */
#include "async/keyed_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "support/wait.hpp"

namespace vv::async {
namespace {

using namespace std::chrono_literals;

// Takes the key's lock and hands the guard to the test, which decides when to let go.
Task<void> take(KeyedMutex* locks, std::string key, KeyedMutex::Guard* out) {
  *out = co_await locks->lock(std::move(key));
}

// Wake-ups are run by hand (`poll`), so each step is seen in order without waiting.
TEST(KeyedMutex, OneHolderPerKeyWhileOtherKeysRunAndAKeyLeavesWithItsLastHolder) {
  KeyedMutex locks;
  boost::asio::io_context ctx;
  // The work guard keeps the io_context from stopping when poll runs out of ready handlers, so the
  // later poll calls still run wake-ups.
  auto keep_polling = boost::asio::make_work_guard(ctx);
  KeyedMutex::Guard first, second, other;
  boost::asio::co_spawn(ctx, take(&locks, "a", &first), boost::asio::detached);
  boost::asio::co_spawn(ctx, take(&locks, "a", &second), boost::asio::detached);
  boost::asio::co_spawn(ctx, take(&locks, "b", &other), boost::asio::detached);
  ctx.poll();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second) << "a second holder of the same key must wait";
  EXPECT_TRUE(other) << "another key is not held up";
  // Two entries exist: 'a', with a holder and a waiter, and 'b'.
  EXPECT_EQ(locks.size(), 2u);

  other.unlock();
  // Unlocking removes the idle entry at once, with no poll needed.
  EXPECT_EQ(locks.size(), 1u) << "a key with no holder and no waiter is dropped";

  // Unlocking only hands 'a' to the waiter; the waiter runs and takes its guard on the next poll.
  first.unlock();
  ctx.poll();
  EXPECT_TRUE(second) << "the waiter gets the lock next";
  EXPECT_EQ(locks.size(), 1u) << "the key stays while the waiter holds it";
  second.unlock();
  EXPECT_EQ(locks.size(), 0u);

  // A key asked for again after it left gets a fresh lock; many keys in turn leave nothing.
  for (int i = 0; i < 100; ++i) {
    KeyedMutex::Guard g;
    boost::asio::co_spawn(ctx, take(&locks, "key" + std::to_string(i), &g), boost::asio::detached);
    ctx.poll();
    ASSERT_TRUE(g);
  }
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedMutex, ACancelledWaiterLeavesNoEntryBehind) {
  KeyedMutex locks;
  boost::asio::io_context ctx;
  auto keep_polling = boost::asio::make_work_guard(ctx);
  KeyedMutex::Guard holder, never;
  boost::asio::co_spawn(ctx, take(&locks, "a", &holder), boost::asio::detached);
  ctx.poll();
  ASSERT_TRUE(holder);

  boost::asio::cancellation_signal cancel;
  bool failed = false;
  boost::asio::co_spawn(ctx, take(&locks, "a", &never),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr e) { failed = e != nullptr; }));
  ctx.poll();
  // Terminal cancellation makes the waiting lock call fail, so take ends with an exception and
  // never sets never.
  cancel.emit(boost::asio::cancellation_type::terminal);
  ctx.poll();
  EXPECT_TRUE(failed);
  EXPECT_FALSE(never);

  holder.unlock();
  ctx.poll();
  // Once the holder lets go, no entry is left for 'a', not even one for the cancelled waiter.
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedMutex, AGuardMayOutliveTheTable) {
  KeyedMutex::Guard kept;
  {
    KeyedMutex locks;
    boost::asio::io_context ctx;
    boost::asio::co_spawn(ctx, take(&locks, "a", &kept), boost::asio::detached);
    ctx.poll();
    ASSERT_TRUE(kept);
  }
  // Unlocking after the table is destroyed is allowed and leaves the guard empty.
  kept.unlock();
  EXPECT_FALSE(kept);
}

// Counters that are plain numbers, each changed only under its key's lock, by tasks on several
// threads: no increment is lost.
TEST(KeyedMutex, KeepsEachKeysWorkApartUnderContention) {
  Runtime rt({.workers = 4, .blocking_threads = 1});
  KeyedMutex locks;
  constexpr int kKeys = 4, kTasksPerKey = 6, kRounds = 200;
  std::vector<long> counters(kKeys, 0);
  std::atomic<int> done{0};
  for (int k = 0; k < kKeys; ++k) {
    for (int t = 0; t < kTasksPerKey; ++t) {
      spawn_detached(
          rt, [](KeyedMutex* m, long* counter, std::string key, std::atomic<int>* d) -> Task<void> {
            for (int r = 0; r < kRounds; ++r) {
              // Every 50 rounds a sleep splits the read of the counter from its write. A lost
              // increment would then show if two tasks of one key ever held the lock together.
              auto g = co_await m->lock(key);
              const long v = *counter;
              if (r % 50 == 0) co_await sleep_for(0ms);
              *counter = v + 1;
            }
            ++*d;
          }(&locks, &counters[k], "k" + std::to_string(k), &done));
    }
  }
  ASSERT_TRUE(test_support::wait_until([&] { return done.load() == kKeys * kTasksPerKey; }));
  // With 6 tasks of 200 rounds on each key, every counter must reach 1200.
  for (long c : counters) EXPECT_EQ(c, long{kTasksPerKey} * kRounds);
  // Every key has left the table once all tasks are done.
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace vv::async
