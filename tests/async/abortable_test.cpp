/*
 * Tests spawn_abortable and its TaskHandle on a two-worker runtime. An abort ends a task at its
 * next suspension and releases what its frame held, but it cannot interrupt blocking work already
 * running. A time limit on wait leaves the task running. An exception of the task's own still
 * reaches both the panic hook and the optional reporter. The fixture collects every panic message
 * in a mutex-guarded list.
 */
#include "async/abortable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/channel.hpp"
#include "async/semaphore.hpp"
#include "platform/clock.hpp"
#include "util/panic.hpp"

namespace vv::async {
namespace {

using namespace std::chrono_literals;

class Abortable : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = set_panic_hook([this](const PanicInfo& info) {
      std::lock_guard lock(mu_);
      reports_.push_back(info.message);
    });
  }
  void TearDown() override {
    // The runtime stops before the earlier hook is put back, so panics raised while tasks wind
    // down are still collected here.
    runtime_.stop();
    set_panic_hook(std::move(previous_));
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  PanicHook previous_;
  std::mutex mu_;
  std::vector<std::string> reports_;
};

// Sets the flag when it goes, as a lock guard would release.
struct Guard {
  std::atomic<bool>& released;
  ~Guard() { released = true; }
};

TEST_F(Abortable, AbortEndsTheTaskAtItsWaitReleasingItsGuardsWithoutAPanic) {
  Signal never;
  std::atomic<bool> released{false};
  std::atomic<bool> went_on{false};
  AsyncSemaphore slot(1);
  // The permit is taken before spawning and moved into the task, so slot.available() shows whether
  // the aborted frame gave it back.
  auto permit = block_on(runtime_, slot.acquire());
  auto handle = spawn_abortable(runtime_,
                                [](Signal& s, std::atomic<bool>& r, std::atomic<bool>& on,
                                   [[maybe_unused]] AsyncSemaphore::Permit held) -> Task<void> {
                                  // Lives in the coroutine frame, so it is released only if the
                                  // abort destroys that frame.
                                  Guard guard{r};
                                  co_await s.wait();
                                  on = true;
                                }(never, released, went_on, std::move(permit)));
  EXPECT_FALSE(handle.finished());
  handle.abort();
  block_on(runtime_, handle.wait());
  EXPECT_TRUE(handle.finished());
  EXPECT_TRUE(released);
  EXPECT_FALSE(went_on);
  EXPECT_EQ(slot.available(), 1u) << "the permit the task held was given back";
  EXPECT_TRUE(reports().empty());
  handle.abort();  // an ended task: nothing happens
  block_on(runtime_, handle.wait());
}

TEST_F(Abortable, AbortDuringBlockingWorkTakesEffectAtTheNextWait) {
  std::promise<void> entered, leave;
  Signal never;
  std::atomic<bool> ran_on{false};
  auto handle = spawn_abortable(runtime_,
                                [](std::promise<void>& in, std::shared_future<void> out, Signal& n,
                                   std::atomic<bool>& on) -> Task<void> {
                                  // The abort arrives while this call runs and cannot stop it. The
                                  // task resumes, sets on, and is ended at the following wait.
                                  co_await run_blocking([&] {
                                    in.set_value();
                                    out.wait();
                                  });
                                  on = true;
                                  co_await n.wait();
                                  ADD_FAILURE() << "the wait after the abort went on";
                                }(entered, leave.get_future().share(), never, ran_on));
  // Aborting only after the blocking work has begun, and releasing that work afterwards, fixes the
  // order of the steps.
  entered.get_future().wait();
  handle.abort();
  leave.set_value();
  block_on(runtime_, handle.wait());
  EXPECT_TRUE(ran_on);
  EXPECT_TRUE(reports().empty());
}

TEST_F(Abortable, AWaitCutOffByATimeLimitLeavesTheTaskRunning) {
  platform::ManualClock clock(*parse_rfc3339("2026-12-14T09:00:00Z"));
  Signal go;
  auto handle = spawn_abortable(runtime_, [](Signal& s) -> Task<void> { co_await s.wait(); }(go));
  // The wait runs on another thread because it blocks until the manual clock passes 11 s.
  auto waited = std::async(std::launch::async, [&] {
    return block_on(runtime_, platform::with_time_limit(clock, 11s, handle.wait()));
  });
  // Advancing only once the time limit is asleep on the clock makes sure the advance expires it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(11s);
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE(handle.finished());

  go.set();
  EXPECT_TRUE(block_on(runtime_, platform::with_time_limit(clock, 11s, handle.wait())));
  EXPECT_TRUE(handle.finished());
  // A default TaskHandle has no task, so its wait completes within the limit.
  EXPECT_TRUE(block_on(runtime_, platform::with_time_limit(clock, 11s, TaskHandle().wait())));
}

TEST_F(Abortable, AFailureOfItsOwnIsStillAPanicAbortedOrNot) {
  for (bool abort : {false, true}) {
    std::promise<void> entered, leave, reporting, reported;
    std::string told;
    auto handle = spawn_abortable(
        runtime_,
        [](std::promise<void>& in, std::shared_future<void> out) -> Task<void> {
          co_await run_blocking([&] {
            in.set_value();
            out.wait();
          });
          // The task throws right after the blocking step with no wait in between, so an abort
          // made during that step never takes effect and the exception surfaces in both rounds.
          throw std::runtime_error("broken");
        }(entered, leave.get_future().share()),
        [&told, &reporting, go_on = reported.get_future().share()](const std::string& m) {
          // Held until the test has begun its wait: that wait must still find the report made.
          reporting.set_value();
          go_on.wait();
          told = m;
        });
    entered.get_future().wait();
    if (abort) handle.abort();
    leave.set_value();
    reporting.get_future().wait();
    EXPECT_FALSE(handle.finished()) << "a task being reported has not ended yet";
    auto waited = std::async(std::launch::async, [&] { block_on(runtime_, handle.wait()); });
    reported.set_value();
    waited.get();
    EXPECT_EQ(told, "broken") << abort;
  }
  // Besides the per-task reporter, the panic hook received the message once in each round.
  EXPECT_EQ(reports(), (std::vector<std::string>{"broken", "broken"}));
}

}  // namespace
}  // namespace vv::async
