// The setup hook: runs once on the main thread after the windows exist and before the
// bridge takes calls.
//
// In a fixed order: `AppState` (database, settings, cron scheduler), the managed states and the
// shutdown preparation, the stored scheduled tasks, the background loops (heartbeat trigger
// unless TORMALIND_DISABLE_STARTUP_HEARTBEAT is "1", curator check, Zir patrol), the start-up
// repairs each to its end, the tray menu, "Velmora Vido started", the update service. Steps
// of subsystems not built yet log that they were skipped (debug). Only building `AppState`
// can fail the start (the run entry reports it as a panic); every later step logs or drops its
// own failure.
#pragma once

#include <expected>
#include <string>

#include "host/app_handle.hpp"

namespace vv::app {

inline constexpr std::string_view kBootstrapTarget = "ondrelle_tormalind_lib::app::bootstrap";

[[nodiscard]] std::expected<void, std::string> app_setup(host::AppHandle& app);

}  // namespace vv::app
