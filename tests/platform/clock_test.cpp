#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "async/runtime.hpp"

namespace vv::platform {
namespace {

using namespace std::chrono_literals;

UtcTime utc_at(std::string_view text) {
  return *parse_rfc3339(text);
}

TEST(ManualClock, SleepersWakeOnlyWhenTheirMomentComes) {
  ManualClock clock(utc_at("2026-02-28T23:59:00Z"));
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  std::promise<UtcTime> woke;
  async::spawn_detached(rt, [](ManualClock& c, std::promise<UtcTime>& out) -> async::Task<void> {
    co_await c.sleep_until(utc_at("2026-03-01T00:00:00Z"));
    out.set_value(c.now());
  }(clock, woke));
  auto result = woke.get_future();

  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(59s);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(result.get(), utc_at("2026-03-01T00:00:00Z"));
  EXPECT_TRUE(clock.wait_for_sleepers(0));
}

TEST(ManualClock, PastDeadlineAndZeroSleepReturnAtOnce) {
  ManualClock clock(utc_at("2026-12-14T00:00:00Z"));
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  async::block_on(rt, clock.sleep_until(utc_at("2026-12-13T00:00:00Z")));
  async::block_on(rt, clock.sleep_for(0s));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, SteadyReadingMovesWithTheClockAndNeverBack) {
  ManualClock clock(utc_at("2026-12-14T00:00:00Z"));
  auto before = clock.steady_now();
  clock.advance(90min);
  EXPECT_EQ(clock.steady_now() - before, 90min);
  EXPECT_EQ(clock.now(), utc_at("2026-12-14T01:30:00Z"));
  EXPECT_THROW(clock.advance(-1s), std::invalid_argument);
}

TEST(ManualClock, ATimeLimitCancelsASleepOnIt) {
  ManualClock clock(utc_at("2026-12-14T00:00:00Z"));
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  bool finished = async::block_on(rt, async::with_timeout(1ms, clock.sleep_for(1h)));
  EXPECT_FALSE(finished);
  EXPECT_TRUE(clock.wait_for_sleepers(0));
}

TEST(SystemClock, SleepsRealTime) {
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  auto clock = system_clock();
  auto start = clock->steady_now();
  async::block_on(rt, clock->sleep_until(clock->now() + 5ms));
  EXPECT_GE(clock->steady_now() - start, 5ms);
}

}  // namespace
}  // namespace vv::platform
