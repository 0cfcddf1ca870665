// The setup hook: runs once on the main thread after the windows exist and before the
// bridge takes calls.
//
// Its steps (runtime configuration, database, settings, `AppState`, background tasks, tray
// items, update service) are added here as their subsystems land; each registers its managed
// states on the application handle. A failure ends the start (the run entry reports it as a
// panic). Today it only logs the start.
#pragma once

#include <expected>
#include <string>

#include "host/app_handle.hpp"

namespace vv::app {

inline constexpr std::string_view kBootstrapTarget = "ondrelle_tormalind_lib::app::bootstrap";

[[nodiscard]] std::expected<void, std::string> app_setup(host::AppHandle& app);

}  // namespace vv::app
