// The IM gateway manager: the one registry of IM channels, by name, with the inbound queue
// every channel's `listen` feeds and the one inbound consumer drains.
//
// `connect_all` stops and empties the registry, builds the channels the settings call for
// (through the factory), connects them and starts one listener task per connected channel.
// A listener runs `listen` under the channel's shared lock; after a failed `listen` it
// sleeps a back-off (1 s, doubling to 60 s; back to 1 s after a `listen` that had kept going
// for 60 s) and reconnects, unless the channel was disconnected or replaced meanwhile, which
// ends it. One health task per manager checks the registered channels every 120 s and only
// logs.
//
// Lock order: `connect_lock`, then the registry, then a channel's own lock. Stopping asks each
// channel to stop under its shared lock, then waits at most 5 s for its exclusive lock to
// disconnect it. Waits and sleeps go through the program's clock. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/mutex.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "gateway/channel.hpp"
#include "gateway/shared_lock.hpp"
#include "store/settings/settings.hpp"

namespace vv::platform {
class Clock;
}
namespace vv::state {
struct AppState;
}

namespace vv::gateway {

inline constexpr std::string_view kGatewayTarget = "ondrelle_tormalind_lib::gateway::manager";

// Builds the channels the settings enable, WeChat first.
using ChannelFactory =
    std::function<std::vector<std::shared_ptr<Channel>>(const store::Settings& settings)>;

class GatewayManager {
 public:
  GatewayManager(async::Runtime& runtime, platform::Clock& clock, ChannelFactory factory);
  ~GatewayManager();
  GatewayManager(const GatewayManager&) = delete;
  GatewayManager& operator=(const GatewayManager&) = delete;

  // A sending end of the inbound queue.
  InboundQueue::Sender inbound_sender() const;
  // The receiving end, once; nothing afterwards.
  std::optional<InboundQueue::Receiver> take_inbound_receiver();

  // Serialises `connect_all` callers and the disconnect command.
  async::AsyncMutex<>& connect_lock() { return connect_lock_; }

  // Adds the channel under its name, replacing an entry of that name; a name other than
  // "wechat" or "wecom" is logged and dropped.
  [[nodiscard]] async::Task<void> register_channel(std::shared_ptr<Channel> channel);

  // The caller holds `connect_lock`. Stops and empties the registry, registers the channels
  // the factory builds from `settings`, connects them and answers the channel list.
  [[nodiscard]] async::Task<ChannelList> connect_all(store::Settings settings);

  // Sends through the channel the message names: "Channel '<name>' not found" when there is
  // none, else the channel's own result.
  [[nodiscard]] async::Task<Channel::Result> send(const OutboundMessage& message);
  // As `send`, through the channel's `send_for_confirmation`; the wait for the peer holds no
  // gateway lock.
  [[nodiscard]] async::Task<Channel::Result> send_confirmed(const OutboundMessage& message);

  // Whether the named channel's peer fetches its messages (`Channel::peer_fetches`); false for
  // an unknown name.
  [[nodiscard]] async::Task<bool> peer_fetches(std::string name);

  // The largest attachment the named channel sends; the default for an unknown name.
  [[nodiscard]] async::Task<std::uint64_t> media_limit(std::string name);

  // Every registered channel with its status, in registry order.
  [[nodiscard]] async::Task<std::vector<ChannelInfo>> channel_statuses();

  // Asks every channel to stop and disconnects it; a channel whose lock does not come free
  // within 5 s is logged and left connected. The channels stay registered.
  [[nodiscard]] async::Task<void> stop_all();

  struct Entry;
  struct Shared;

 private:
  async::Task<Channel::Result> send_through(const OutboundMessage& message, bool confirm);

  std::shared_ptr<Shared> shared_;
  async::AsyncMutex<> connect_lock_;
  std::mutex rx_mutex_;
  std::optional<InboundQueue::Receiver> inbound_rx_;
};

// Locks `connect_lock`, copies the settings, runs `connect_all`, emits
// "gateway_channels_updated" with the list and answers it. Never fails.
[[nodiscard]] async::Task<ChannelList> gateway_connect_all(std::shared_ptr<state::AppState> state);

// Whether the list shows the channel connected.
bool channel_connected(const ChannelList& list, std::string_view name);

}  // namespace vv::gateway
