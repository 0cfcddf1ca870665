// The dispatch task of one app-server connection: it consumes the connection's inbound
// messages strictly one at a time, in arrival order.
//
// A malformed line or a read failure runs the safety stop with its text and the loop goes
// on; the connection-closed message runs the safety stop with the closed reason and ends the
// task. Notifications and server requests are routed to the turn registry by the notification
// and approval handlers.
#pragma once

#include <memory>

#include "codex_runtime/process.hpp"
#include "codex_runtime/runtime_handle.hpp"

namespace vv::codex_runtime {

[[nodiscard]] async::Task<void> dispatch_app_server_message(
    CodexRuntime runtime, std::shared_ptr<AppServerClient> client);

// Starts the dispatch task on the runtime without waiting for it.
void spawn_dispatch_task(const CodexRuntime& runtime, std::shared_ptr<AppServerClient> client);

}  // namespace vv::codex_runtime
