/*
 * Implements the gateway manager around a Shared block: runtime, clock, factory, inbound sender
 * and a name-keyed registry behind a reader/writer lock. Detached listener and health tasks each
 * hold that block by shared_ptr, so it stays alive for as long as they run. connect_all stops and
 * swaps out the registry, registers the factory's channels, connects each one and spawns a
 * listener that loops through listen, back-off and reconnect. Sends, status reads and stop
 * requests take the registry and entry locks shared; connects, reconnects and disconnects take the
 * entry lock exclusively.
 */
#include "gateway/gateway_manager.hpp"

#include <algorithm>
#include <chrono>

#include "platform/clock.hpp"
#include "state/app_state.hpp"
#include "util/event_sink.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"

namespace vv::gateway {

using namespace std::chrono_literals;

namespace {
// The back-off starts at 1 s and doubles to a 60 s cap; a listen that ran for at least the cap
// resets it.
constexpr async::Duration kFirstBackoff = 1s;
constexpr async::Duration kMaxBackoff = 60s;
constexpr async::Duration kHealthInterval = 120s;
// stop_all waits at most this long for each channel's exclusive lock.
constexpr async::Duration kStopWait = 5s;
}  // namespace

// Pairs a channel with its own reader/writer lock; held by shared_ptr, so a listener or sender
// keeps using it after the registry drops it.
struct GatewayManager::Entry {
  explicit Entry(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  std::shared_ptr<Channel> channel;
  SharedAsyncLock lock;
};

struct GatewayManager::Shared {
  Shared(async::Runtime& r, platform::Clock& c, ChannelFactory f)
      : runtime(r), clock(c), factory(std::move(f)) {}
  async::Runtime& runtime;
  platform::Clock& clock;
  ChannelFactory factory;
  InboundQueue::Sender inbound_tx;
  SharedAsyncLock registry_lock;
  std::map<std::string, std::shared_ptr<Entry>> registry;  // under registry_lock
  // Makes sure at most one health loop is spawned per manager, however often connect_all runs.
  std::once_flag health_started;
};

namespace {

using Shared = GatewayManager::Shared;
using Entry = GatewayManager::Entry;

std::string seconds_text(async::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Compares the entry pointer and not only the name, so a same-named replacement counts as no
// longer registered.
async::Task<bool> still_registered(std::shared_ptr<Shared> shared, const std::string& name,
                                   const std::shared_ptr<Entry>& entry) {
  auto hold = co_await shared->registry_lock.lock_shared();
  auto it = shared->registry.find(name);
  co_return it != shared->registry.end() && it->second == entry;
}

async::Task<void> channel_listener(std::shared_ptr<Shared> shared, std::string name,
                                   std::shared_ptr<Entry> entry, InboundQueue::Sender tx) {
  auto backoff = kFirstBackoff;
  for (;;) {
    const auto started = shared->clock.steady_now();
    Channel::Result listened;
    {
      // listen runs under the shared lock, so sends go on beside it, but an exclusive locker waits
      // until listen returns.
      auto hold = co_await entry->lock.lock_shared();
      listened = co_await entry->channel->listen(tx);
    }
    // A successful listen means a stop was requested, so the listener ends without reconnecting.
    if (listened) {
      log::info(kGatewayTarget, "Channel '" + name + "' listener stopped (disconnect requested)");
      co_return;
    }
    // A connection that had kept going for a while starts the back-off afresh.
    if (shared->clock.steady_now() - started >= kMaxBackoff) backoff = kFirstBackoff;
    log::warn(kGatewayTarget, "Channel '" + name + "' listen error: " + listened.error().text() +
                                  " \u2014 reconnecting in " + seconds_text(backoff) + "s");
    co_await shared->clock.sleep_for(backoff);
    if (!co_await still_registered(shared, name, entry)) {
      log::info(kGatewayTarget,
                "Channel '" + name + "' was replaced during backoff, not reconnecting");
      co_return;
    }
    {
      // The exclusive lock keeps sends and status reads out while the status is checked and the
      // channel reconnects.
      auto hold = co_await entry->lock.lock();
      if (entry->channel->status().kind == ChannelStatus::Kind::kDisconnected) {
        log::info(kGatewayTarget,
                  "Channel '" + name + "' was disconnected during backoff, not reconnecting");
        co_return;
      }
      auto connected = co_await entry->channel->connect();
      if (connected) {
        log::info(kGatewayTarget, "Channel '" + name + "' reconnected successfully");
      } else {
        log::warn(kGatewayTarget,
                  "Channel '" + name + "' reconnect failed: " + connected.error().text());
      }
    }
    // Every failed listen lengthens the wait, also when the reconnect itself went through
    // (a port that cannot be bound connects fine and fails to listen at once).
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

// Runs for as long as the runtime does; it copies the entries under the shared registry lock and
// releases that lock before the slow checks.
async::Task<void> channel_health_loop(std::shared_ptr<Shared> shared) {
  for (;;) {
    co_await shared->clock.sleep_for(kHealthInterval);
    std::vector<std::pair<std::string, std::shared_ptr<Entry>>> entries;
    {
      auto hold = co_await shared->registry_lock.lock_shared();
      entries.assign(shared->registry.begin(), shared->registry.end());
    }
    for (const auto& [name, entry] : entries) {
      auto hold = co_await entry->lock.lock_shared();
      if (!co_await entry->channel->health_check()) {
        log::warn(kGatewayTarget, "Channel '" + name + "' health check failed (status=" +
                                      status_log_form(entry->channel->status()) + ")");
      }
    }
  }
}

// Yields an empty result when the exclusive lock is not acquired within kStopWait.
async::Task<std::optional<SharedAsyncLock::ExclusiveGuard>> exclusive_within(
    platform::Clock& clock, std::shared_ptr<Entry> entry) {
  co_return co_await platform::with_time_limit(clock, kStopWait, entry->lock.lock());
}

}  // namespace

GatewayManager::GatewayManager(async::Runtime& runtime, platform::Clock& clock,
                               ChannelFactory factory)
    : shared_(std::make_shared<Shared>(runtime, clock, std::move(factory))) {
  // The sender stays in Shared, so listeners can copy it; the receiver waits for its single taker.
  auto [tx, rx] = InboundQueue::make();
  shared_->inbound_tx = std::move(tx);
  inbound_rx_ = std::move(rx);
}

GatewayManager::~GatewayManager() = default;

InboundQueue::Sender GatewayManager::inbound_sender() const {
  return shared_->inbound_tx;
}

std::optional<InboundQueue::Receiver> GatewayManager::take_inbound_receiver() {
  // A second call, or a concurrent one, gets nullopt.
  std::lock_guard lock(rx_mutex_);
  return std::exchange(inbound_rx_, std::nullopt);
}

async::Task<void> GatewayManager::register_channel(std::shared_ptr<Channel> channel) {
  const std::string name = channel->name();
  if (name != "wecom" && name != "wechat") {
    log::warn(kGatewayTarget, "Ignoring unsupported IM channel: " + name);
    channel.reset();
  } else {
    log::info(kGatewayTarget, "Registering gateway channel: " + name);
    auto entry = std::make_shared<Entry>(std::move(channel));
    // Holding the replaced entry here means its release happens after the registry lock is
    // dropped.
    std::shared_ptr<Entry> replaced;  // let go of outside the lock
    {
      auto hold = co_await shared_->registry_lock.lock();
      replaced = std::exchange(shared_->registry[name], std::move(entry));
    }
  }
}

async::Task<ChannelList> GatewayManager::connect_all(store::Settings settings) {
  co_await stop_all();
  {
    // Because hold is declared after old, it is destroyed first, so the old entries are released
    // outside the registry lock.
    std::map<std::string, std::shared_ptr<Entry>> old;
    auto hold = co_await shared_->registry_lock.lock();
    old.swap(shared_->registry);
  }
  // The factory runs with no lock held; each registration takes the registry lock exclusively in
  // turn.
  for (auto& channel : shared_->factory(settings)) co_await register_channel(std::move(channel));
  {
    auto hold = co_await shared_->registry_lock.lock_shared();
    for (const auto& [name, entry] : shared_->registry) {
      {
        auto own = co_await entry->lock.lock();
        if (entry->channel->status().kind == ChannelStatus::Kind::kConnected) {
          log::info(kGatewayTarget, "Channel '" + name + "' already connected, skipping");
          // An already-connected channel gets no new listener.
          continue;
        }
        auto connected = co_await entry->channel->connect();
        if (!connected) {
          log::warn(kGatewayTarget,
                    "Failed to connect channel '" + name + "': " + connected.error().text());
          // The listener's back-off retries it: its `listen` fails with the same reason.
          if (!entry->channel->retry_failed_connect()) continue;
        }
      }
      async::spawn_detached(shared_->runtime,
                            channel_listener(shared_, name, entry, shared_->inbound_tx));
      log::info(kGatewayTarget, "Channel '" + name + "' started with auto-reconnect");
    }
  }
  // Only the first connect_all on this manager starts the health loop.
  std::call_once(shared_->health_started,
                 [this] { async::spawn_detached(shared_->runtime, channel_health_loop(shared_)); });
  auto channels = co_await channel_statuses();
  co_return ChannelList{std::move(channels)};
}

async::Task<Channel::Result> GatewayManager::send(const OutboundMessage& message) {
  co_return co_await send_through(message, false);
}

async::Task<Channel::Result> GatewayManager::send_confirmed(const OutboundMessage& message) {
  co_return co_await send_through(message, true);
}

async::Task<Channel::Result> GatewayManager::send_through(const OutboundMessage& message,
                                                          bool confirm) {
  auto hold = co_await shared_->registry_lock.lock_shared();
  auto it = shared_->registry.find(message.channel);
  if (it == shared_->registry.end()) {
    co_return fail(GatewayErrorCode::kChannelNotFound,
                   "Channel '" + message.channel + "' not found");
  }
  // The entry is copied so it stays valid once the registry lock is released.
  auto entry = it->second;
  Channel::Confirmation confirmation;
  {
    auto own = co_await entry->lock.lock_shared();
    // A plain send returns while both locks are still held.
    if (!confirm) co_return co_await entry->channel->send(message);
    auto handed = co_await entry->channel->send_for_confirmation(message);
    if (!handed) co_return std::unexpected(std::move(handed.error()));
    confirmation = std::move(*handed);
  }
  // Waiting for the peer holds neither lock: the listener's reconnect takes the channel's
  // lock exclusively, and it may be what lets the peer fetch at all.
  hold.unlock();
  co_return co_await confirmation();
}

async::Task<bool> GatewayManager::peer_fetches(std::string name) {
  auto hold = co_await shared_->registry_lock.lock_shared();
  auto it = shared_->registry.find(name);
  co_return it != shared_->registry.end() && it->second->channel->peer_fetches();
}

async::Task<std::uint64_t> GatewayManager::media_limit(std::string name) {
  auto hold = co_await shared_->registry_lock.lock_shared();
  auto it = shared_->registry.find(name);
  co_return it == shared_->registry.end() ? kDefaultMediaLimit : it->second->channel->media_limit();
}

async::Task<std::vector<ChannelInfo>> GatewayManager::channel_statuses() {
  std::vector<ChannelInfo> out;
  auto hold = co_await shared_->registry_lock.lock_shared();
  for (const auto& [name, entry] : shared_->registry) {
    auto own = co_await entry->lock.lock_shared();
    // connected_at is always left empty here.
    out.push_back({entry->channel->name(), status_value(entry->channel->status()), std::nullopt});
  }
  co_return out;
}

async::Task<void> GatewayManager::stop_all() {
  auto hold = co_await shared_->registry_lock.lock_shared();
  for (const auto& [name, entry] : shared_->registry) {
    {
      auto own = co_await entry->lock.lock_shared();
      // The stop request needs only the shared lock, so it reaches a channel whose listen still
      // holds its lock; the listen returning then frees the lock for the exclusive wait below.
      entry->channel->request_stop();
      log::info(kGatewayTarget, "Requested shutdown for channel '" + name + "'");
    }
    auto own = co_await exclusive_within(shared_->clock, entry);
    if (!own) {
      log::warn(kGatewayTarget,
                "Timeout waiting for write lock on channel '" + name + "' during stop_all");
      // A channel whose lock timed out is skipped and stays connected.
      continue;
    }
    auto disconnected = co_await entry->channel->disconnect();
    if (!disconnected) {
      log::warn(kGatewayTarget,
                "Failed to disconnect channel '" + name + "': " + disconnected.error().text());
    }
  }
}

async::Task<ChannelList> gateway_connect_all(std::shared_ptr<state::AppState> state) {
  // Serialises this with other connects and with the disconnect command; the settings copy frees
  // the settings lock before channels connect.
  auto serial = co_await state->gateway->connect_lock().lock();
  store::Settings settings;
  {
    auto live = co_await state->settings->lock();
    settings = *live;
  }
  ChannelList list = co_await state->gateway->connect_all(std::move(settings));
  if (state->app_handle) {
    (void)state->app_handle->events().emit_text("gateway_channels_updated", json::to_text(list));
  }
  co_return list;
}

bool channel_connected(const ChannelList& list, std::string_view name) {
  return std::any_of(list.channels.begin(), list.channels.end(), [&](const ChannelInfo& c) {
    // Matches only where the status equals the plain string "Connected".
    return c.name == name && c.status == "Connected";
  });
}

}  // namespace vv::gateway
