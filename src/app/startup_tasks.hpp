// The three loops the setup hook starts and never stops: the Zir patrol, the hourly curator
// check and the heartbeat trigger.
//
// Each runs as a detached runtime task until the process ends and waits on the application's
// `Clock` (tests move a `ManualClock`); the delay counts from the end of a pass. They share the
// database and the settings only through `AppState`'s locks, one at a time.
#pragma once

#include <chrono>
#include <string_view>

#include "async/task.hpp"
#include "host/app_handle.hpp"
#include "platform/clock.hpp"
#include "state/app_state.hpp"

namespace vv::app {

inline constexpr auto kPatrolFirstDelay = std::chrono::seconds(30);
inline constexpr auto kPatrolPeriod = std::chrono::seconds(120);
inline constexpr auto kPatrolStaleAge = std::chrono::seconds(600);
inline constexpr auto kCuratorPeriod = std::chrono::seconds(3600);
inline constexpr auto kHeartbeatIdleRecheck = std::chrono::seconds(60);

inline constexpr std::string_view kDisableHeartbeatVariable = "TORMALIND_DISABLE_STARTUP_HEARTBEAT";

// True unless the variable is exactly "1".
bool startup_heartbeat_enabled(const char* value);

// At once with no age bound, after 30 s and then every 120 s with the 600 s age bound: returns
// rows no live run holds to their resting state. It starts no run.
[[nodiscard]] async::Task<void> zir_patrol_task(state::AppState state, platform::Clock& clock);
// Every hour (the first an hour after start): the curator decides whether a pass is due.
[[nodiscard]] async::Task<void> curator_check_loop(state::AppState state, platform::Clock& clock);
// Every `heartbeat_interval_mins` while `heartbeat_enabled`: one coordinator heartbeat turn,
// then the curator check.
[[nodiscard]] async::Task<void> heartbeat_trigger_task(state::AppState state,
                                                       platform::Clock& clock);

}  // namespace vv::app
