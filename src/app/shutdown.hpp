// The ordered shutdown: what the tray's quit item, `quit_app` and SIGTERM/SIGINT ask for.
//
// `request_shutdown` returns at once. It logs "Shutdown requested", starts a backstop thread
// that ends the process with code 0 four seconds later whatever happens, and starts the
// shutdown task on the runtime: the preparation (at most four seconds), then "Shutdown:
// calling app.exit(0)" and the exit request. The preparation's steps (agent runs, IM
// channels, terminals, watchers, language servers) are installed by their subsystems through
// `set_shutdown_preparation`; until then there is nothing to prepare. There is no guard
// against repeated requests. Callable from any thread.
#pragma once

#include <functional>

#include "async/task.hpp"
#include "host/app_handle.hpp"

namespace vv::app {

inline constexpr std::string_view kShutdownTarget = "ondrelle_tormalind_lib::app::shutdown";

using ShutdownPreparation = std::function<async::Task<void>()>;

// Replaces the preparation that runs before the exit (empty: none).
void set_shutdown_preparation(ShutdownPreparation preparation);

// The application the backstop asks to exit; null detaches it before the shell is destroyed.
void set_shutdown_target(host::AppHandle* app);

void request_shutdown(host::AppHandle& app);

}  // namespace vv::app
