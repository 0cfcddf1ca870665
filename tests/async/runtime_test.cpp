/*
 * Exercises the async Runtime through its free functions. block_on starts a task from an outside
 * thread and waits for its result. sleep_for, run_blocking, with_timeout, spawn_detached and
 * spawn_here run inside tasks and must find the runtime that drives them. The tests cover worker
 * threads, the on-demand blocking pool, moving values and exceptions between threads, stop(), and
 * cancelling a task at a timeout. The SpawnDetached fixture swaps the global panic hook for a
 * recorder during each test and restores it afterwards, so failures in detached tasks can be
 * counted.
 */
#include "async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "async/mutex.hpp"
#include "async/task.hpp"
#include "support/wait.hpp"
#include "util/panic.hpp"

namespace vv::async {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, RunsTasksOnItsWorkerThreads) {
  Runtime rt({.workers = 3, .blocking_threads = 2});
  EXPECT_EQ(rt.worker_count(), 3u);
  // The test thread belongs to no runtime, so current() is null outside a task.
  EXPECT_EQ(Runtime::current(), nullptr);
  auto probe = [](Runtime* expected) -> Task<std::thread::id> {
    EXPECT_EQ(Runtime::current(), expected);
    EXPECT_TRUE(expected->on_worker_thread());
    // Suspending and resuming must keep current() pointing at the same runtime, so the resumed
    // stretch still counts as running on that runtime.
    co_await sleep_for(1ms);
    EXPECT_EQ(Runtime::current(), expected);
    co_return std::this_thread::get_id();
  };
  // block_on hands the task to a worker instead of running it inline on the waiting thread.
  EXPECT_NE(block_on(rt, probe(&rt)), std::this_thread::get_id());
}

// Blocking threads start when work finds none idle, never beyond the limit.
TEST(Runtime, BlockingThreadsStartOnDemandUpToTheLimit) {
  Runtime rt({.workers = 2, .blocking_threads = 3});
  EXPECT_EQ(rt.blocking_threads_started(), 0u);
  EXPECT_EQ(block_on(rt, run_blocking([] { return 1; })), 1);
  // The first piece of blocking work found no idle thread, so exactly one blocking thread was
  // started.
  EXPECT_EQ(rt.blocking_threads_started(), 1u);

  // Three pieces of work that can only finish together need three threads at once.
  std::latch together(3);
  std::atomic<int> finished{0};
  std::promise<void> all;
  for (int i = 0; i < 3; ++i) {
    spawn_detached(rt, [](std::latch* l, std::atomic<int>* f, std::promise<void>* p) -> Task<void> {
      // arrive_and_wait holds each blocking thread until all three arrive, so the latch opens only
      // if three threads run at once; with fewer the test would hang here.
      co_await run_blocking([l] { l->arrive_and_wait(); });
      // The shared counter lets only the third task to finish fulfil the promise, so set_value is
      // called once.
      if (++*f == 3) p->set_value();
    }(&together, &finished, &all));
  }
  all.get_future().get();
  EXPECT_EQ(rt.blocking_threads_started(), 3u);

  // More work than threads queues instead of starting more.
  std::atomic<int> ran{0};
  std::promise<void> ten;
  for (int i = 0; i < 10; ++i) {
    spawn_detached(rt, [](std::atomic<int>* r, std::promise<void>* p) -> Task<void> {
      co_await run_blocking([r, p] {
        // The closures queue behind the three existing threads; whichever runs tenth sets the
        // promise.
        if (++*r == 10) p->set_value();
      });
    }(&ran, &ten));
  }
  ten.get_future().get();
  EXPECT_EQ(rt.blocking_threads_started(), 3u);
  // Neither more threads were started nor any retired: the pool stayed at its limit of three.
  EXPECT_EQ(rt.blocking_thread_count(), 3u);
}

TEST(Runtime, DefaultsToAtLeastTwoWorkers) {
  Runtime rt;
  // The default worker count falls between 2 and 8 inclusive.
  EXPECT_GE(rt.worker_count(), 2u);
  EXPECT_LE(rt.worker_count(), 8u);
  EXPECT_GT(rt.blocking_thread_count(), 0u);
}

TEST(Runtime, SleepWaitsAtLeastTheDuration) {
  Runtime rt;
  auto start = std::chrono::steady_clock::now();
  block_on(rt, sleep_for(20ms));
  // The steady clock is used so that changes to the wall clock cannot make the elapsed time look
  // shorter or longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Runtime, RunBlockingResumesWithTheValueOnTheRuntime) {
  Runtime rt({.workers = 2, .blocking_threads = 2});
  auto body = [](Runtime* rt) -> Task<std::pair<std::thread::id, std::thread::id>> {
    auto caller = std::this_thread::get_id();
    // The closure's return value becomes the value of the co_await, and it ran on a thread other
    // than the task's.
    auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    // After run_blocking the task resumes on a runtime worker, not on the blocking thread that ran
    // the closure.
    EXPECT_TRUE(rt->on_worker_thread());
    std::string text = co_await run_blocking([] { return std::string("from the pool"); });
    EXPECT_EQ(text, "from the pool");
    int side = 0;
    // The closure captures a local by reference; the task stays suspended until the closure has
    // run, so the write is visible when the task resumes.
    co_await run_blocking([&side] { side = 7; });
    EXPECT_EQ(side, 7);
    co_return std::pair{caller, worker};
  };
  auto [caller, worker] = block_on(rt, body(&rt));
  EXPECT_NE(caller, worker);
}

TEST(Runtime, RunBlockingRethrowsInTheTask) {
  Runtime rt;
  auto body = []() -> Task<std::string> {
    try {
      // The exception thrown on the blocking thread is rethrown here in the task with its type
      // kept, so the catch clause below matches it.
      co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(block_on(rt, body()), "disk on fire");
}

TEST(Runtime, BlockOnRethrowsAndRefusesWorkerThreads) {
  Runtime rt;
  auto fails = []() -> Task<int> {
    // The exception comes before any suspension, and block_on rethrows it to the caller unchanged.
    throw std::invalid_argument("bad start");
    co_return 0;
  };
  EXPECT_THROW(block_on(rt, fails()), std::invalid_argument);

  auto nested = [](Runtime* rt) -> Task<bool> {
    try {
      // block_on called from a worker thread throws std::logic_error instead of blocking that
      // worker.
      block_on(*rt, sleep_for(1ms));
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(block_on(rt, nested(&rt)));
}

TEST(Runtime, StopEndsPendingTasksAndUnblocksWaiters) {
  // Held in a unique_ptr so the runtime can be destroyed explicitly after stop().
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.workers = 2, .blocking_threads = 1});
  // The waiter's task tells when it runs, so stop() never comes before the wait begins.
  std::promise<void> running;
  auto waiter = std::async(std::launch::async, [&] {
    try {
      block_on(*rt, [](std::promise<void>& running) -> Task<void> {
        running.set_value();
        // A one-hour sleep means only stop() can end this task within the test.
        co_await sleep_for(1h);
      }(running));
      return std::string("finished");
    } catch (const std::future_error&) {
      return std::string("broken");
    }
  });
  running.get_future().wait();
  rt->stop();
  EXPECT_TRUE(rt->stopped());
  EXPECT_EQ(waiter.get(), "broken");
  // A stopped runtime refuses new work: block_on throws std::logic_error.
  EXPECT_THROW(block_on(*rt, sleep_for(1ms)), std::logic_error);
  rt.reset();
}

TEST(Runtime, WithTimeoutGivesTheValueOrCancelsTheTask) {
  Runtime rt;
  AsyncMutex<> m;
  auto quick = []() -> Task<int> { co_return 5; };
  // with_timeout wraps a value that arrives in time in a std::optional.
  EXPECT_EQ(block_on(rt, with_timeout(1s, quick())), std::optional<int>(5));

  // At the limit the task unwinds where it waits and its guard is released.
  auto stuck = [](AsyncMutex<>* m) -> Task<int> {
    // The guard stays held across the long sleep below.
    auto g = co_await m->lock();
    co_await sleep_for(1h);
    co_return 1;
  };
  EXPECT_EQ(block_on(rt, with_timeout(30ms, stuck(&m))), std::nullopt);
  // try_lock succeeds only because the cancelled task unwound from its sleep and the guard's
  // destructor released the mutex.
  EXPECT_TRUE(m.try_lock().has_value());

  auto fails = []() -> Task<void> {
    throw std::runtime_error("inner");
    co_return;
  };
  // An exception from the inner task propagates through with_timeout instead of being turned into
  // an empty result.
  EXPECT_THROW(block_on(rt, with_timeout(1s, fails())), std::runtime_error);
  EXPECT_TRUE(block_on(rt, with_timeout(1s, sleep_for(1ms))));
  // For a Task<void>, with_timeout yields true when the task finishes in time and false when the
  // limit is reached.
  EXPECT_FALSE(block_on(rt, with_timeout(10ms, sleep_for(1h))));
}

// Records every panic report in a vector guarded by a mutex, because the hook can run on runtime
// threads while the test reads it.
class SpawnDetached : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous hook is kept so TearDown can restore it and later tests are unaffected.
    previous_ = set_panic_hook([this](const PanicInfo& info) {
      std::lock_guard lock(mu_);
      reports_.push_back(info);
    });
  }
  void TearDown() override { set_panic_hook(std::move(previous_)); }

  // Returns a copy taken under the lock, so callers can inspect it while the hook keeps appending.
  std::vector<PanicInfo> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  PanicHook previous_;
  std::mutex mu_;
  std::vector<PanicInfo> reports_;
};

TEST_F(SpawnDetached, AnEscapingExceptionIsReportedAndTheRuntimeGoesOn) {
  Runtime rt;
  std::promise<std::string> callback;
  auto failing = []() -> Task<void> {
    co_await sleep_for(1ms);
    // The panic comes after a suspension, so it is raised on a worker; both the callback and the
    // hook receive its message.
    panic("task gave up");
  };
  spawn_detached(rt, failing(), [&](const std::string& message) { callback.set_value(message); });
  auto f = callback.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "task gave up");
  auto got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "task gave up");
  // The report's location names this source file followed by a colon, so it points at the panic
  // call site.
  EXPECT_NE(got[0].location.find("runtime_test.cpp:"), std::string::npos) << got[0].location;

  // Other tasks and new ones still run.
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    spawn_detached(rt, [](std::atomic<int>* d) -> Task<void> {
      co_await sleep_for(1ms);
      ++*d;
    }(&done));
  }
  EXPECT_EQ(block_on(rt, []() -> Task<int> { co_return 3; }()), 3);
  // All 20 detached tasks still complete after the earlier panic; wait_until polls with a time
  // limit instead of hanging.
  EXPECT_TRUE(test_support::wait_until([&] { return done.load() == 20; }));
  EXPECT_EQ(done.load(), 20);
}

TEST_F(SpawnDetached, ACallbackThatThrowsIsContainedToo) {
  Runtime rt;
  std::promise<void> reached;
  auto failing = []() -> Task<void> {
    // A payload that is not a std::exception reaches the callback as "unknown panic payload".
    throw 42;
    co_return;
  };
  spawn_detached(rt, failing(), [&](const std::string& message) {
    EXPECT_EQ(message, "unknown panic payload");
    reached.set_value();
    // An exception thrown by the callback is caught and recorded as a second panic report, and the
    // runtime keeps running.
    throw std::runtime_error("callback broke");
  });
  ASSERT_EQ(reached.get_future().wait_for(5s), std::future_status::ready);
  // The second report can arrive after the promise is set, so the test polls before it checks the
  // count.
  EXPECT_TRUE(test_support::wait_until([&] { return reports().size() >= 2; }));
  auto got = reports();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].message, "callback broke");
  EXPECT_EQ(block_on(rt, []() -> Task<int> { co_return 1; }()), 1);
}

TEST_F(SpawnDetached, ASuccessfulTaskReportsNothing) {
  Runtime rt;
  std::promise<void> ran;
  spawn_detached(
      rt,
      [](std::promise<void>* p) -> Task<void> {
        p->set_value();
        co_return;
      }(&ran),
      [](const std::string&) { ADD_FAILURE() << "no error expected"; });
  ran.get_future().wait();
  // stop() comes before the check, so the empty report list is read after the runtime has ended
  // its work.
  rt.stop();
  EXPECT_TRUE(reports().empty());
}

// A task that never waits runs and ends on the calling thread, failures included; one that
// waits returns control at its wait and goes on on a worker.
TEST_F(SpawnDetached, SpawnHereRunsTheFirstStretchOnTheCallingThread) {
  Runtime rt;
  const auto caller = std::this_thread::get_id();

  std::thread::id ran_on;
  bool done = false;
  spawn_here(rt, [](std::thread::id* on, bool* d) -> Task<void> {
    *on = std::this_thread::get_id();
    *d = true;
    co_return;
  }(&ran_on, &done));
  // done is already true when spawn_here returns, so the whole task ran synchronously on the
  // calling thread.
  EXPECT_TRUE(done);
  EXPECT_EQ(ran_on, caller);

  std::string failure;
  spawn_here(
      rt,
      []() -> Task<void> {
        throw std::runtime_error("gave up at once");
        co_return;
      }(),
      [&](const std::string& message) { failure = message; });
  // The failure callback also ran before spawn_here returned.
  EXPECT_EQ(failure, "gave up at once");

  AsyncMutex<> gate;
  // The test thread holds the gate, so the task below must suspend at its lock.
  auto held = gate.lock_blocking();
  std::thread::id first_on;
  std::promise<std::pair<std::thread::id, bool>> second;
  spawn_here(rt, [](AsyncMutex<>* g, std::thread::id* first, auto* out) -> Task<void> {
    *first = std::this_thread::get_id();
    auto guard = co_await g->lock();
    out->set_value({std::this_thread::get_id(), Runtime::current() != nullptr});
  }(&gate, &first_on, &second));
  EXPECT_EQ(first_on, caller);
  auto after = second.get_future();
  // One queued waiter shows the task suspended at the lock and returned control to the caller.
  EXPECT_EQ(gate.waiting(), 1u);
  held.unlock();
  auto [second_on, on_runtime] = after.get();
  // Releasing the gate resumes the task on a runtime worker, not on the test thread that unlocked
  // it.
  EXPECT_NE(second_on, caller);
  EXPECT_TRUE(on_runtime);

  // Blocking work handed over at once finds the runtime.
  std::promise<int> blocking;
  spawn_here(rt, [](std::promise<int>* out) -> Task<void> {
    // This first stretch runs on the test thread, yet run_blocking still reaches rt's blocking
    // pool.
    out->set_value(co_await run_blocking([] { return 7; }));
  }(&blocking));
  EXPECT_EQ(blocking.get_future().get(), 7);

  // A free lock is taken right there: the guarded work costs no thread switch.
  std::promise<std::thread::id> locked_on;
  spawn_here(rt, [](AsyncMutex<>* g, std::promise<std::thread::id>* out) -> Task<void> {
    // The gate is free again, since held was unlocked and the earlier guard was released, so the
    // lock completes without suspending.
    auto guard = co_await g->lock();
    out->set_value(std::this_thread::get_id());
  }(&gate, &locked_on));
  EXPECT_EQ(locked_on.get_future().get(), caller);
  // Only the immediately throwing task above produced a report: spawn_here passes failures to the
  // panic hook as well as to its callback.
  ASSERT_EQ(reports().size(), 1u);
}

}  // namespace
}  // namespace vv::async
