#include "platform/cron.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "async/runtime.hpp"
#include "platform/clock.hpp"
#include "platform/cron_scheduler.hpp"

namespace vv::platform {
namespace {

using namespace std::chrono_literals;

UtcTime at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return *t;
}

std::string next_text(std::string_view expr, std::string_view from) {
  auto s = CronSchedule::parse(expr);
  if (!s) return "parse error: " + s.error();
  auto next = s->next_after(at(from));
  return next ? json_time_text(*next) : "never";
}

TEST(CronSchedule, NextInstantsOfTheFormsInUse) {
  struct Case {
    const char* expr;
    const char* from;
    const char* next;
  };
  const Case cases[] = {
      // The five-field task schedules with a seconds field of 0 in front.
      {"0 0 4 * * *", "2026-12-14T03:59:59Z", "2026-12-14T04:00:00Z"},
      {"0 0 4 * * *", "2026-12-14T04:00:00Z", "2026-12-15T04:00:00Z"},
      {"0 */15 * * * *", "2026-12-14T10:07:30Z", "2026-12-14T10:15:00Z"},
      {"*/10 * * * * *", "2026-12-14T10:07:35.5Z", "2026-12-14T10:07:40Z"},
      {"0 30 9 * * 1-5", "2026-12-18T09:30:00Z", "2026-12-21T09:30:00Z"},  // Fri -> Mon
      {"0 0 12 * * MON,fri", "2026-12-14T12:00:01Z", "2026-12-18T12:00:00Z"},
      {"0 0 0 * * 7", "2026-12-14T00:00:00Z", "2026-12-20T00:00:00Z"},  // 7 is Sunday
      {"0 0 0 1 JAN ?", "2026-12-14T00:00:00Z", "2027-01-01T00:00:00Z"},
      // Month ends: a 31st skips the shorter months; the year rolls over.
      {"0 30 12 31 * *", "2027-01-31T12:30:00Z", "2027-03-31T12:30:00Z"},
      {"59 59 23 31 12 *", "2026-12-31T23:59:58Z", "2026-12-31T23:59:59Z"},
      {"59 59 23 31 12 *", "2026-12-31T23:59:59Z", "2027-12-31T23:59:59Z"},
      {"0 0 0 30 * *", "2027-01-30T00:00:00Z", "2027-03-30T00:00:00Z"},
      // Leap days: the next 29 February, across the skipped century leap year too.
      {"0 0 0 29 2 *", "2027-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 0 29 2 *", "2096-03-01T00:00:00Z", "2104-02-29T00:00:00Z"},
      {"0 0 6 28-29 2 *", "2028-02-28T06:00:00Z", "2028-02-29T06:00:00Z"},
      // Both day fields restricted: either one matches (the 13th, or any Friday).
      {"0 0 0 13 * 5", "2026-12-14T00:00:00Z", "2026-12-18T00:00:00Z"},
      // Lists, ranges with steps, and a start with a step.
      {"5,10-20/5 0 0 * * *", "2026-12-14T00:00:05Z", "2026-12-14T00:00:10Z"},
      {"0 0 8/6 * * *", "2026-12-14T14:00:00Z", "2026-12-14T20:00:00Z"},
      // Never.
      {"0 0 0 31 2 *", "2026-12-14T00:00:00Z", "never"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_text(c.expr, c.from), c.next) << c.expr << " after " << c.from;
  }
}

TEST(CronSchedule, RefusesMalformedExpressions) {
  const char* bad[] = {"",
                       "0 4 * * *",  // five fields: the caller adds the seconds
                       "0 0 4 * * * *",
                       "60 * * * * *",
                       "* 60 * * * *",
                       "* * 24 * * *",
                       "* * * 0 * *",
                       "* * * 32 * *",
                       "* * * * 13 *",
                       "* * * * * 8",
                       "*/0 * * * * *",
                       "5-1 * * * * *",
                       "a * * * * *",
                       "* * * * FOO *",
                       "1,,2 * * * * *"};
  for (const char* expr : bad) {
    auto s = CronSchedule::parse(expr);
    EXPECT_FALSE(s) << expr;
    if (!s) {
      EXPECT_TRUE(s.error().starts_with("Invalid cron expression '")) << s.error();
    }
  }
}

// Records the firings a scheduler started, in order.
struct Firings {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<CronJobId, UtcTime>> seen;

  CronCallback callback() {
    return [this](CronJobId id, UtcTime due) -> async::Task<void> {
      {
        std::lock_guard lock(mutex);
        seen.emplace_back(id, due);
      }
      changed.notify_all();
      co_return;
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return seen.size() >= count; });
  }
  std::vector<std::pair<CronJobId, UtcTime>> list() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

class CronSchedulerTest : public ::testing::Test {
 protected:
  async::Runtime rt{{.workers = 2, .blocking_threads = 1}};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(at("2028-02-27T23:59:58Z"));
  CronScheduler scheduler{rt, *clock};
  Firings firings;

  // Moves the clock and waits until the scheduler has checked at the new time.
  void move_to(std::string_view t) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance_to(at(t));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
  }
};

TEST_F(CronSchedulerTest, FiresAtTheDueInstantsOnTheClock) {
  scheduler.start();
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  auto daily = scheduler.add("0 0 0 * * *", firings.callback());
  auto leap = scheduler.add("0 0 12 29 2 *", firings.callback());
  ASSERT_TRUE(daily && leap);
  EXPECT_EQ(scheduler.next_due(*daily), at("2028-02-28T00:00:00Z"));
  EXPECT_EQ(scheduler.next_due(*leap), at("2028-02-29T12:00:00Z"));

  move_to("2028-02-27T23:59:59Z");
  EXPECT_EQ(scheduler.firings(), 0u);
  move_to("2028-02-28T00:00:00Z");
  ASSERT_TRUE(firings.wait_for(1));
  move_to("2028-02-29T00:00:00.400Z");
  move_to("2028-02-29T12:00:00Z");
  ASSERT_TRUE(firings.wait_for(3));
  auto seen = firings.list();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(*daily, at("2028-02-28T00:00:00Z")));
  EXPECT_EQ(seen[1], std::make_pair(*daily, at("2028-02-29T00:00:00Z")));
  EXPECT_EQ(seen[2], std::make_pair(*leap, at("2028-02-29T12:00:00Z")));
  EXPECT_EQ(scheduler.next_due(*leap), at("2032-02-29T12:00:00Z"));
  EXPECT_EQ(scheduler.next_due(*daily), at("2028-03-01T00:00:00Z"));
}

TEST_F(CronSchedulerTest, ARemovedJobNeverFiresAgain) {
  scheduler.start();
  auto every_second = scheduler.add("* * * * * *", firings.callback());
  auto other = scheduler.add("0 0 0 * * *", firings.callback());
  ASSERT_TRUE(every_second && other);
  move_to("2028-02-27T23:59:59Z");
  ASSERT_TRUE(firings.wait_for(1));
  EXPECT_TRUE(scheduler.remove(*every_second));
  EXPECT_FALSE(scheduler.remove(*every_second));
  EXPECT_FALSE(scheduler.next_due(*every_second));
  const auto started = scheduler.firings();
  for (auto t : {"2028-02-28T00:00:00Z", "2028-02-28T00:00:01Z", "2028-02-28T00:00:02Z"}) {
    move_to(t);
  }
  ASSERT_TRUE(firings.wait_for(2));
  EXPECT_EQ(scheduler.firings(), started + 1);  // only the other job, once
  auto seen = firings.list();
  EXPECT_EQ(seen.back().first, *other);
  EXPECT_EQ(scheduler.job_count(), 1u);
}

// A firing may start on the checking thread: its callback still runs without the scheduler's
// lock, so a one-shot job can take itself off at once.
TEST_F(CronSchedulerTest, ACallbackMayCallTheSchedulerAtOnce) {
  scheduler.start();
  auto record = firings.callback();
  auto once = scheduler.add("* * * * * *", [&](CronJobId id, UtcTime due) -> async::Task<void> {
    const bool was_there = scheduler.contains(id);
    EXPECT_TRUE(scheduler.remove(id));
    EXPECT_TRUE(was_there);
    co_await record(id, due);
  });
  ASSERT_TRUE(once);
  EXPECT_TRUE(scheduler.contains(*once));
  move_to("2028-02-27T23:59:59Z");
  ASSERT_TRUE(firings.wait_for(1));
  EXPECT_FALSE(scheduler.contains(*once));
  move_to("2028-02-28T00:00:00Z");
  EXPECT_EQ(firings.list().size(), 1u);
  EXPECT_EQ(scheduler.job_count(), 0u);
}

TEST_F(CronSchedulerTest, RefusesABadExpressionAndStopsOnShutdown) {
  auto bad = scheduler.add("0 4 * * *", firings.callback());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("expected 6 fields"), std::string::npos);
  scheduler.start();
  ASSERT_TRUE(scheduler.add("* * * * * *", firings.callback()));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  scheduler.shutdown();
  clock->advance(10s);
  EXPECT_TRUE(clock->wait_for_sleepers(0));
  EXPECT_EQ(scheduler.firings(), 0u);
}

TEST(CronJobId, IsARandomUuidText) {
  auto a = CronJobId::random();
  auto b = CronJobId::random();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.to_string().size(), 36u);
  EXPECT_EQ(a.to_string()[14], '4');
}

}  // namespace
}  // namespace vv::platform
