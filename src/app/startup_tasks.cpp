/*
 * Runs the background loops. A patrol pass resets stale pool and session rows against the current
 * set of live run ids. The curator check repeats on a fixed period. The heartbeat loop rereads the
 * settings every round. All waits go through the passed `Clock`, and each lock is taken in its own
 * block and released before the next wait.
 */
#include "app/startup_tasks.hpp"

#include "app/bootstrap.hpp"
#include "pool/coordinator/heartbeat.hpp"
#include "pool/stale_pool_state.hpp"
#include "skills/curator.hpp"
#include "store/settings/defaults.hpp"
#include "util/log.hpp"

namespace vv::app {
namespace {

// `max_age` absent means no age bound on the reset.
struct PatrolPass {
  std::string_view prefix;  // "Zir patrol startup" or "Zir patrol"
  std::optional<async::Duration> max_age;
};

[[nodiscard]] async::Task<void> patrol_pass(state::AppState& state, platform::Clock& clock,
                                            PatrolPass pass) {
  const auto now = clock.now();
  // Awaited on its own: g++ 12 mishandles co_await inside a braced initializer.
  auto live = co_await state.running_tasks->live_ids();
  store::StaleReset reset{now, std::nullopt, std::move(live)};
  // The cutoff is `now` minus the age, for example 600 s before the pass's start time.
  if (pass.max_age) reset.older_than = now - *pass.max_age;
  const auto pool = co_await pool::recover_stale_pool_state(*state.db, reset);
  uint32_t sessions = 0;
  {
    auto conn = co_await state.db->lock();
    // A failed session reset counts as zero sessions.
    sessions = store::db_reset_running_sessions(*conn, reset).value_or(0);
  }
  const std::string prefix(pass.prefix);
  // The pass logs only when at least one row was recovered.
  if (pool.kois > 0 || pool.todos > 0 || sessions > 0) {
    log::info(kBootstrapTarget, prefix + ": recovered " + std::to_string(pool.kois) +
                                    " stale Zir, " + std::to_string(pool.todos) + " stale todos, " +
                                    std::to_string(sessions) + " stale sessions");
  }
  // Waiting todos are not started here: a board todo outside every pool waits for the user,
  // and a pool's todo starts at its Zir's previous run's end, at a resume or at the heartbeat.
}

// An empty or all-whitespace prompt becomes the default heartbeat prompt; any other prompt is
// returned unchanged, surrounding whitespace included.
std::string trimmed_or_default(const std::string& prompt) {
  const auto first = prompt.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return store::default_heartbeat_prompt();
  return prompt;
}

}  // namespace

bool startup_heartbeat_enabled(const char* value) {
  // A null value means enabled; only exactly "1" disables, so "true" or "01" leave the heartbeat
  // on.
  return value == nullptr || std::string_view(value) != "1";
}

async::Task<void> zir_patrol_task(state::AppState state, platform::Clock& clock) {
  co_await patrol_pass(state, clock, {"Zir patrol startup", std::nullopt});
  // The 30 s count from the end of the startup pass.
  co_await clock.sleep_for(kPatrolFirstDelay);
  for (;;) {
    co_await patrol_pass(state, clock, {"Zir patrol", kPatrolStaleAge});
    co_await clock.sleep_for(kPatrolPeriod);
  }
}

async::Task<void> curator_check_loop(state::AppState state, platform::Clock& clock) {
  for (;;) {
    co_await clock.sleep_for(kCuratorPeriod);
    co_await skills::curator_maybe_run(state);
  }
}

async::Task<void> heartbeat_trigger_task(state::AppState state, platform::Clock& clock) {
  for (;;) {
    std::string prompt;
    bool enabled = false;
    uint32_t minutes = 0;
    {
      // Prompt, switch and interval are read under one lock before the wait, so a prompt changed
      // during the wait takes effect only in the next round.
      auto settings = co_await state.settings->lock();
      prompt = trimmed_or_default(settings->heartbeat_prompt);
      enabled = settings->heartbeat_enabled;
      minutes = settings->heartbeat_interval_mins;
    }
    // A zero interval or a disabled heartbeat rechecks every 60 s instead of waiting on the
    // interval.
    if (minutes == 0 || !enabled) {
      co_await clock.sleep_for(kHeartbeatIdleRecheck);
      continue;
    }
    co_await clock.sleep_for(std::chrono::minutes(minutes));
    {
      // Only the switch is reread after the wait: turning it off mid-interval skips the turn, but
      // a new interval or prompt applies only next round.
      auto settings = co_await state.settings->lock();
      enabled = settings->heartbeat_enabled;
    }
    if (!enabled) continue;
    log::info(kBootstrapTarget, "Heartbeat: triggering agent run");
    // The turn's outcome is not reported here.
    (void)co_await coordination::run_global_heartbeat(state, prompt, "heartbeat");
    // A curator check follows each heartbeat turn, on top of the hourly loop.
    co_await skills::curator_maybe_run(state);
  }
}

}  // namespace vv::app
