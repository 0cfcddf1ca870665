// The IM outbox bridge: delivers the messages another process (the MCP host) queues in the
// table `im_outbox_requests` of the main database file, one per tick (every 300 ms), through
// the gateway, and mirrors the channels' states into `im_channel_state` on every tick.
//
// A row is claimed ("queued" -> "sending" only where it is still queued, so two bridges
// never send one row), sent with no connection held (a channel whose peer fetches its
// messages answers once one was handed over), then marked "delivered" or "failed"
// with the error text. Rows left in "sending" by a bridge that ended between claim and mark
// go back to "queued" once, when the bridge starts. The bridge opens its own connections
// (5 s busy time-out) and runs its SQLite work on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "gateway/channel.hpp"

namespace vv::state {
struct AppState;
}

namespace vv::gateway {

std::string mime_type_for_outbox_media(const std::filesystem::path& path);

// Puts rows left in "sending" back to "queued"; answers how many.
[[nodiscard]] std::expected<int64_t, GatewayError> requeue_unfinished_outbox(
    const std::filesystem::path& data_folder);

// One tick: the channel state mirror, then at most one row delivered.
[[nodiscard]] async::Task<std::expected<void, GatewayError>> im_bridge_tick(
    std::shared_ptr<state::AppState> state, std::filesystem::path data_folder);

// The requeue, then ticks for ever on the application's clock.
[[nodiscard]] async::Task<void> im_bridge_loop(std::shared_ptr<state::AppState> state,
                                               std::filesystem::path data_folder);

}  // namespace vv::gateway
