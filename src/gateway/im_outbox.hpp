// The IM outbox bridge: delivers the messages another process (the MCP host) queues in the
// table `im_outbox_requests` of the main database file, one per tick (every 300 ms), through
// the gateway, and mirrors the channels' states into `im_channel_state` when they change.
//
// A row is claimed ("queued" -> "sending" only where it is still queued, so two bridges
// never send one row), sent with no transaction open (a channel whose peer fetches its
// messages answers once one was handed over), then marked "delivered" or "failed"
// with the error text. Rows left in "sending" by a bridge that ended between claim and mark
// go back to "queued" once, when the bridge starts. The bridge keeps one connection of its own
// (5 s busy time-out), opened by the first tick that needs it and again only after an error,
// and runs its SQLite work on the blocking pool. While no channel is registered a tick does
// nothing. A tick whose channel states are those written last, after a look that found no row
// queued, first reads the file's data version on the runtime's thread: unchanged (no other
// connection committed since that look), the tick is done without a hop or a query. A row
// whose channel stopped before its peer took the message goes back to "queued", and that
// channel's rows wait until a tick finds it connected again (a reconnect, the next start).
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

// Sends through the gateway. A text for a channel whose peer fetches its messages from this
// program (`Channel::peer_fetches`) is kept as a queued outbox row instead, which the bridge
// hands over and marks delivered once a peer took it: a kill or a reconnect meanwhile does not
// lose it. A message with an attachment is sent as it stands.
[[nodiscard]] async::Task<std::expected<void, GatewayError>> gateway_send_kept(
    const state::AppState& state, const OutboundMessage& message);

// The bridge's state from tick to tick: its connection and the channel states it last wrote.
// One tick at a time.
class ImBridge {
 public:
  ImBridge(std::shared_ptr<state::AppState> state, std::filesystem::path data_folder);
  ~ImBridge();
  ImBridge(const ImBridge&) = delete;
  ImBridge& operator=(const ImBridge&) = delete;

  // One tick: the channel states that changed written, then at most one row delivered.
  [[nodiscard]] async::Task<std::expected<void, GatewayError>> tick();

 private:
  struct Kept;
  std::shared_ptr<state::AppState> state_;
  std::unique_ptr<Kept> kept_;
};

// The requeue, then ticks for ever on the application's clock.
[[nodiscard]] async::Task<void> im_bridge_loop(std::shared_ptr<state::AppState> state,
                                               std::filesystem::path data_folder);

}  // namespace vv::gateway
