// The WeChat channel: one record per connect-all, built from a settings snapshot.
//
// A non-empty bot token selects direct mode (the iLink bot API: `send` posts sendmessage,
// `listen` long-polls getupdates); an empty one selects local mode, where `send` queues the
// message for the local compatibility server that a bridge on this machine drains, and
// `listen` runs that server.
//
// `WeChatSharedState` lives as long as the record (across `listen` runs and reconnects) and is
// shared with the listener and the local server's connection tasks. Each of its mutexes is
// held for one map or list operation only, never across a request. `send` runs under the
// channel's shared lock beside `listen` and other sends; `connect`/`disconnect` run under the
// exclusive lock and are the only writers of the status.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/channel.hpp"
#include "async/mutex.hpp"
#include "gateway/channel.hpp"
#include "net/http_client.hpp"
#include "platform/clock.hpp"
#include "platform/unique_fd.hpp"
#include "store/settings/settings.hpp"

namespace vv::gateway::wechat {

// Wakes every task waiting at the moment of `notify_all`; a task that reads `generation()`
// before looking at what it waits for and then waits with that value misses no wake-up.
// Thread-safe.
class WakeAll {
 public:
  std::uint64_t generation() const;
  void notify_all();
  // Returns once the generation is no longer `seen` (at once when it already is not). May be
  // cancelled (`with_timeout`); the waiter then leaves the list.
  [[nodiscard]] async::Task<void> wait(std::uint64_t seen);
  // How many tasks wait right now (a test that drives a clock steps only once a poll waits).
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<async::Signal>> waiters_;
};

struct ContextEntry {
  std::string context_token;
  std::string session_id;
};

// How far a local-mode message has come; changed only under the outbound queue's lock.
struct LocalDelivery {
  enum class State { kQueued, kTaken, kWritten, kDropped };
  State state = State::kQueued;
};

// A local-mode message waiting for the bridge, with the state its sender waits on (none when
// nobody waits).
struct LocalOutbound {
  nlohmann::json message;
  std::shared_ptr<LocalDelivery> delivery;
};

// Messages waiting for a bridge beyond this drop the oldest.
inline constexpr std::size_t kLocalQueueLimit = 256;

struct WeChatSharedState {
  // Local-mode messages for the local compatibility server, oldest first. A message stays
  // until an answer carrying it was written; a poll that cannot hand it over puts it back.
  async::AsyncMutex<std::deque<LocalOutbound>> outbound_queue;
  // The cursor the local server last handed out.
  async::AsyncMutex<std::string> server_cursor;
  // Woken by a local-mode send, a message put back, and `request_stop`.
  WakeAll queue_signal;
  // Woken when a local-mode message was written, put back or dropped, and by `request_stop`.
  WakeAll delivery_signal;
  // Peer id -> the newest context token and session id seen for it.
  async::AsyncMutex<std::unordered_map<std::string, ContextEntry>> context_tokens;
  // Message id -> the steady time it was first seen (the inbound duplicate filter).
  async::AsyncMutex<std::unordered_map<std::string, platform::Clock::SteadyTime>> seen_message_ids;
};

// Appends to the outbound queue (the caller holds its lock), dropping the oldest messages
// beyond `kLocalQueueLimit` with a log line; the caller wakes `delivery_signal` when it
// answers true (something was dropped).
bool push_local_outbound(std::deque<LocalOutbound>& queue, LocalOutbound entry);
// Drops the oldest messages beyond `kLocalQueueLimit`; true when one was dropped.
bool trim_local_outbound(std::deque<LocalOutbound>& queue);

// Stores the non-empty ones of `session_id` and `context_token` for the peer (creating its
// entry); an empty peer id is ignored.
[[nodiscard]] async::Task<void> remember_wechat_context(WeChatSharedState& shared,
                                                        std::string peer_id, std::string session_id,
                                                        std::string context_token);

// {"type": 1, "text_item": {"text": text}}.
nlohmann::json build_wechat_text_item(std::string_view text);
// {"msg": {to_user_id, client_id (fresh UUID), session_id, message_type 2, message_state 2,
// context_token, item_list [item]}, "base_info": {...}}.
nlohmann::json build_sendmessage_body(std::string_view peer_id, std::string_view session_id,
                                      std::string_view context_token, nlohmann::json item);

// The text of a local-mode send that carried a file: the text went out, the file did not.
inline constexpr std::string_view kLocalModeFileNotDelivered =
    "WeChat local bridge cannot carry files: the text was queued, the file was not delivered";

class WeChatChannel final : public Channel {
 public:
  // `http` serves every request of the record (sends, uploads, long polls, downloads);
  // `clock` every wait of the listener.
  WeChatChannel(const store::Settings& settings, std::shared_ptr<net::HttpClient> http,
                std::shared_ptr<platform::Clock> clock);

  std::string name() const override { return "wechat"; }
  [[nodiscard]] async::Task<Result> connect() override;
  [[nodiscard]] async::Task<Result> disconnect() override;
  // Direct mode: text, then the media item (uploaded first), each one sendmessage; the first
  // failure ends the send. Local mode: queues the text; with media it fails with
  // `kLocalModeFileNotDelivered` after queuing the text.
  [[nodiscard]] async::Task<Result> send(const OutboundMessage& message) override;
  // Local mode: as `send`, then waits until a bridge's poll answer carrying the text was
  // written; fails when the message was dropped from a full queue, or when the channel is
  // stopped while the message still waits (it is taken back then, `kNotHandedOver`).
  [[nodiscard]] async::Task<std::expected<Confirmation, GatewayError>> send_for_confirmation(
      const OutboundMessage& message) override;
  [[nodiscard]] async::Task<Result> listen(InboundQueue::Sender queue) override;
  // Local mode: the bridge fetches the messages in its polls.
  bool peer_fetches() const override { return bot_token_.empty(); }
  ChannelStatus status() const override;
  [[nodiscard]] async::Task<bool> health_check() override;
  // Local mode binds its port in `connect`; that fails while the port is taken.
  bool retry_failed_connect() const override { return true; }
  // Sets the stop flag and wakes every waiter on the outbound queue.
  void request_stop() override;

  const std::string& gateway_token() const { return gateway_token_; }
  const std::string& bot_token() const { return bot_token_; }
  const std::string& base_url() const { return base_url_; }
  std::uint16_t gateway_port() const { return gateway_port_; }
  bool stop_requested() const { return shutdown_requested_->load(); }
  const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_requested_; }
  const std::shared_ptr<WeChatSharedState>& shared() const { return shared_; }
  net::HttpClient& http() const { return *http_; }
  platform::Clock& clock() const { return *clock_; }

 private:
  // Queues the message for a bridge's poll; with `confirm`, the wait for a poll to take it.
  async::Task<std::optional<Confirmation>> send_local(const OutboundMessage& message, bool confirm);
  async::Task<Result> send_direct(const OutboundMessage& message);

  std::string gateway_token_;
  std::string bot_token_;
  std::string base_url_;
  std::uint16_t gateway_port_;
  ChannelStatus status_;  // written only under the exclusive lock
  std::shared_ptr<std::atomic<bool>> shutdown_requested_;
  std::shared_ptr<WeChatSharedState> shared_;
  std::shared_ptr<net::HttpClient> http_;
  std::shared_ptr<platform::Clock> clock_;
  // Local mode: bound by `connect`, handed to the next `listen`, closed by `disconnect`.
  std::mutex listener_mutex_;
  platform::UniqueFd listener_;
};

}  // namespace vv::gateway::wechat
