#include "app/startup_tasks.hpp"

#include <gtest/gtest.h>

#include "app/app_state_fixture.hpp"
#include "app/bootstrap.hpp"
#include "support/wait.hpp"

namespace vv::app {
namespace {

using namespace std::chrono_literals;

class StartupTasks : public testing::AppStateFixture {
 protected:
  // The scheduler's check plus the loop under test.
  static constexpr std::size_t kSleepers = 2;

  void start(async::Task<void> task) {
    async::spawn_detached(runtime_, std::move(task));
    ASSERT_TRUE(clock_->wait_for_sleepers(kSleepers));
  }
  // Moves the clock and waits until the loop sleeps again (its pass has ended).
  void advance(async::Duration by) {
    clock_->advance(by);
    ASSERT_TRUE(clock_->wait_for_sleepers(kSleepers));
  }
  std::string now_text() { return db_time_text(clock_->now()); }
  // What a reset returns to the queue stays there: the patrol starts no run.
  void working(std::string_view id, const std::string& at) {
    exec(
        "INSERT OR IGNORE INTO pool_sessions (id, name, created_at, updated_at) VALUES ('pool', "
        "'P', '" +
        at + "', '" + at + "')");
    exec("INSERT INTO kois (id, name, status, created_at, updated_at) VALUES ('" + std::string(id) +
         "', 'n" + std::string(id) + "', 'busy', '" + at + "', '" + at + "')");
    exec(
        "INSERT INTO zir_todos (id, owner_id, title, status, pool_session_id, created_at, "
        "updated_at) VALUES ('" +
        std::string(id) + "', '" + std::string(id) + "', 't', 'in_progress', 'pool', '" + at +
        "', '" + at + "')");
    exec("INSERT INTO sessions (id, status, created_at, updated_at) VALUES ('" + std::string(id) +
         "', 'running', '" + at + "', '" + at + "')");
  }
};

TEST_F(StartupTasks, ThePatrolResetsEverythingAtOnceThenOnlyWhatIsOldAndNotLive) {
  working("crashed", "2026-12-14T08:00:00+00:00");
  start(zir_patrol_task(*state_, *clock_));
  EXPECT_EQ(rows("SELECT status FROM kois"), (std::vector<std::string>{"idle"}));
  EXPECT_EQ(logged(kBootstrapTarget),
            (std::vector<std::string>{
                "Zir patrol startup: recovered 1 stale Zir, 1 stale todos, 1 stale sessions"}));

  // Rows that turn working now, one of them held by a live run.
  working("young", now_text());
  working("live", now_text());
  (void)async::block_on(runtime_, state_->running_tasks->register_session_run("live"));
  advance(30s);  // first periodic pass: nothing is 600 s old yet
  advance(120s);
  advance(120s);
  advance(120s);
  advance(120s);  // 510 s after they turned busy
  EXPECT_EQ(logged(kBootstrapTarget).size(), 1u);
  advance(120s);  // 630 s: the young rows are stale now, the live ones never
  EXPECT_EQ(rows("SELECT id, status FROM kois ORDER BY id"),
            (std::vector<std::string>{"crashed|idle", "live|busy", "young|idle"}));
  EXPECT_EQ(rows("SELECT id, status FROM zir_todos ORDER BY id"),
            (std::vector<std::string>{"crashed|todo", "live|in_progress", "young|todo"}));
  EXPECT_EQ(rows("SELECT id, status FROM sessions ORDER BY id"),
            (std::vector<std::string>{"crashed|idle", "live|running", "young|idle"}));
  EXPECT_EQ(logged(kBootstrapTarget).back(),
            "Zir patrol: recovered 1 stale Zir, 1 stale todos, 1 stale sessions");
}

// The patrol starts no waiting todo, outside every pool or in one: a board todo waits for the
// user, and a pool's todo for its Zir's previous run to end, a resume or the heartbeat. Without
// a runtime in this state a started run would fail at once and block its todo.
TEST_F(StartupTasks, ThePatrolStartsNoWaitingTodo) {
  const std::string at = now_text();
  exec("INSERT INTO pool_sessions (id, name, created_at, updated_at) VALUES ('pool', 'P', '" + at +
       "', '" + at + "')");
  exec("INSERT INTO kois (id, name, status, created_at, updated_at) VALUES ('k', 'K', 'idle', '" +
       at + "', '" + at + "')");
  auto todo = [&](std::string_view id, std::string_view pool) {
    exec(
        "INSERT INTO zir_todos (id, owner_id, title, status, pool_session_id, created_at, "
        "updated_at) VALUES ('" +
        std::string(id) + "', 'k', 't', 'todo', " + std::string(pool) + ", '" + at + "', '" + at +
        "')");
  };
  todo("loose", "NULL");
  todo("pooled", "'pool'");
  start(zir_patrol_task(*state_, *clock_));
  todo("later", "NULL");
  advance(30s);
  advance(120s);
  EXPECT_EQ(rows("SELECT id || '|' || status FROM zir_todos ORDER BY id"),
            (std::vector<std::string>{"later|todo", "loose|todo", "pooled|todo"}));
  EXPECT_EQ(rows("SELECT status FROM kois"), (std::vector<std::string>{"idle"}));
  EXPECT_TRUE(logged(kBootstrapTarget).empty());
}

TEST_F(StartupTasks, TheHeartbeatComesOneIntervalAfterTheSettingsRead) {
  {
    auto s = state_->settings->lock_blocking();
    s->heartbeat_enabled = true;
    s->heartbeat_interval_mins = 30;
  }
  start(heartbeat_trigger_task(*state_, *clock_));
  advance(29min);
  EXPECT_TRUE(logged(kBootstrapTarget).empty());
  advance(1min);
  EXPECT_EQ(logged(kBootstrapTarget),
            (std::vector<std::string>{"Heartbeat: triggering agent run"}));

  // Switched off during the wait: that wait ends without a run, then the 60 s re-check.
  state_->settings->lock_blocking()->heartbeat_enabled = false;
  advance(30min);
  advance(60s);
  advance(60s);
  EXPECT_EQ(logged(kBootstrapTarget).size(), 1u);
}

TEST_F(StartupTasks, AZeroIntervalNeverRuns) {
  state_->settings->lock_blocking()->heartbeat_interval_mins = 0;
  start(heartbeat_trigger_task(*state_, *clock_));
  for (int i = 0; i < 5; ++i) advance(60s);
  EXPECT_TRUE(logged(kBootstrapTarget).empty());
}

TEST_F(StartupTasks, OnlyExactlyOneDisablesTheHeartbeat) {
  const std::vector<std::pair<const char*, bool>> cases{
      {nullptr, true}, {"", true},  {"1", false},   {" 1", true},
      {"11", true},    {"0", true}, {"true", true}, {"01", true},
  };
  for (const auto& [value, enabled] : cases) {
    EXPECT_EQ(startup_heartbeat_enabled(value), enabled) << (value ? value : "(unset)");
  }
}

}  // namespace
}  // namespace vv::app
