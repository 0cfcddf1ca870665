/*
 * The WeChat channel sends either directly to iLink or through a local bridge queue. It also
 * defines WakeAll, a broadcast counted by generations. With a bot token, send_direct settles the
 * peer's context token and session, posts one sendmessage per text or media item, and then caches
 * them. Without a token, send_local queues a JSON message in shared state for a bridge. A
 * confirmation loop reads the generation, checks the entry's state under the queue lock, then
 * waits on that generation. So a state change made between the check and the wait still wakes it.
 */
#include "gateway/wechat/wechat_channel.hpp"

#include <algorithm>

#include "gateway/wechat/ilink_client.hpp"
#include "gateway/wechat/wechat_media.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::gateway::wechat {
namespace {

std::string routing_member(const std::optional<nlohmann::json>& routing, std::string_view name) {
  // Gives an empty string when there is no routing state or the member is not a string.
  return routing ? json_string_member(*routing, name).value_or("") : std::string();
}

}  // namespace

std::uint64_t WakeAll::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::size_t WakeAll::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void WakeAll::notify_all() {
  std::vector<std::shared_ptr<async::Signal>> woken;
  {
    std::lock_guard lock(mutex_);
    // The generation moves before waiters are woken. A waiter that read the old value but has not
    // registered yet will then return at once in wait.
    ++generation_;
    woken.swap(waiters_);
  }
  // The signals are set outside the mutex, from the swapped-out list.
  for (const auto& signal : woken) signal->set();
}

async::Task<void> WakeAll::wait(std::uint64_t seen) {
  auto signal = std::make_shared<async::Signal>();
  {
    std::lock_guard lock(mutex_);
    // The generation changed after the caller read it, so a notify already happened and waiting
    // would miss it.
    if (generation_ != seen) co_return;
    waiters_.push_back(signal);
  }
  // A cancelled wait must not leave its signal behind in the list.
  struct Leave {
    WakeAll* self;
    std::shared_ptr<async::Signal> signal;
    // Also runs after a normal wake-up. The signal is usually gone already, since notify_all
    // swapped the list out.
    ~Leave() {
      std::lock_guard lock(self->mutex_);
      std::erase(self->waiters_, signal);
    }
  } leave{this, signal};
  co_await signal->wait();
}

async::Task<void> remember_wechat_context(WeChatSharedState& shared, std::string peer_id,
                                          std::string session_id, std::string context_token) {
  // Without a peer id there is no key to cache under.
  if (peer_id.empty()) co_return;
  auto contexts = co_await shared.context_tokens.lock();
  ContextEntry& entry = (*contexts)[peer_id];
  // Empty values keep whatever was cached for the peer before.
  if (!session_id.empty()) entry.session_id = std::move(session_id);
  if (!context_token.empty()) entry.context_token = std::move(context_token);
}

nlohmann::json build_wechat_text_item(std::string_view text) {
  return {{"type", 1}, {"text_item", {{"text", std::string(text)}}}};
}

nlohmann::json build_sendmessage_body(std::string_view peer_id, std::string_view session_id,
                                      std::string_view context_token, nlohmann::json item) {
  // Each body gets a new client_id, so the text and media bodies of one send carry different ids.
  nlohmann::json msg = {{"to_user_id", std::string(peer_id)},
                        {"client_id", new_uuid_v4()},
                        {"session_id", std::string(session_id)},
                        {"message_type", 2},
                        {"message_state", 2},
                        {"context_token", std::string(context_token)},
                        {"item_list", nlohmann::json::array({std::move(item)})}};
  return {{"msg", std::move(msg)}, {"base_info", ilink_base_info()}};
}

WeChatChannel::WeChatChannel(const store::Settings& settings, std::shared_ptr<net::HttpClient> http,
                             std::shared_ptr<platform::Clock> clock)
    : gateway_token_(settings.wechat_gateway_token),
      bot_token_(settings.wechat_bot_token),
      base_url_(settings.wechat_base_url),
      gateway_port_(settings.wechat_gateway_port),
      shutdown_requested_(std::make_shared<std::atomic<bool>>(false)),
      shared_(std::make_shared<WeChatSharedState>()),
      http_(std::move(http)),
      clock_(std::move(clock)) {}

async::Task<Channel::Result> WeChatChannel::disconnect() {
  // The flag is set before the notify, so woken confirmation waits see the stop and withdraw their
  // queued entries.
  shutdown_requested_->store(true);
  shared_->delivery_signal.notify_all();
  // Clears the status and drops the listener under its own mutex.
  status_ = {};
  {
    std::lock_guard lock(listener_mutex_);
    listener_.reset();
  }
  log::info(kWechatTarget, "WeChat iLink HTTP server disconnected");
  co_return Result{};
}

void WeChatChannel::request_stop() {
  shutdown_requested_->store(true);
  shared_->queue_signal.notify_all();
  shared_->delivery_signal.notify_all();
  log::info(kWechatTarget, "WeChat HTTP server: shutdown flag set");
}

async::Task<Channel::Result> WeChatChannel::send(const OutboundMessage& message) {
  if (bot_token_.empty()) {
    (void)co_await send_local(message, false);
    // The bridge speaks text only: a file must not be reported as delivered.
    if (message.media) co_return fail(std::string(kLocalModeFileNotDelivered));
    co_return Result{};
  }
  co_return co_await send_direct(message);
}

async::Task<std::expected<Channel::Confirmation, GatewayError>>
WeChatChannel::send_for_confirmation(const OutboundMessage& message) {
  // With confirm true, send_local always returns a confirmation, so dereferencing it is sound.
  if (bot_token_.empty()) co_return std::move(*co_await send_local(message, true));
  auto sent = co_await send_direct(message);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The message is already accepted by iLink, so the confirmation resolves at once.
  co_return Confirmation([]() -> async::Task<Result> { co_return Result{}; });
}

bool trim_local_outbound(std::deque<LocalOutbound>& queue) {
  bool dropped = false;
  // Drops from the front until the queue is back at the limit. A dropped entry that has a delivery
  // record is marked dropped, so its waiter fails instead of waiting for ever.
  while (queue.size() > kLocalQueueLimit) {
    LocalOutbound& oldest = queue.front();
    log::warn(kWechatTarget, "WeChat local bridge queue full: dropped the oldest message to " +
                                 json_string_member(oldest.message, "to_user_id").value_or(""));
    if (oldest.delivery) oldest.delivery->state = LocalDelivery::State::kDropped;
    queue.pop_front();
    dropped = true;
  }
  return dropped;
}

bool push_local_outbound(std::deque<LocalOutbound>& queue, LocalOutbound entry) {
  queue.push_back(std::move(entry));
  return trim_local_outbound(queue);
}

async::Task<std::optional<Channel::Confirmation>> WeChatChannel::send_local(
    const OutboundMessage& message, bool confirm) {
  const std::uint64_t now = now_millis();
  // Only the text content is queued; the bridge never sees the media.
  nlohmann::json queued = {
      {"message_id", now},
      {"to_user_id", message.recipient},
      {"message_type", 2},
      {"message_state", 2},
      {"create_time_ms", now},
      {"item_list", nlohmann::json::array({build_wechat_text_item(message.content)})},
      {"context_token", ""}};
  // A delivery record exists only when a confirmation is wanted; without one, nothing tracks the
  // entry.
  auto delivery = confirm ? std::make_shared<LocalDelivery>() : nullptr;
  bool dropped;
  {
    auto queue = co_await shared_->outbound_queue.lock();
    dropped = push_local_outbound(*queue, {std::move(queued), delivery});
  }
  shared_->queue_signal.notify_all();
  // A drop can end another sender's confirmation wait, so those waits are woken to see it.
  if (dropped) shared_->delivery_signal.notify_all();
  if (!delivery) co_return std::nullopt;
  // The wait keeps what it reads alive by itself: it runs after the channel's lock was let go.
  co_return Confirmation([shared = shared_, stop = shutdown_requested_, delivery,
                          has_media = message.media.has_value()]() -> async::Task<Result> {
    for (;;) {
      // The generation is read before the state check. Any notify after this point makes the wait
      // below return immediately.
      const auto seen = shared->delivery_signal.generation();
      {
        auto queue = co_await shared->outbound_queue.lock();
        if (delivery->state == LocalDelivery::State::kWritten) break;
        if (delivery->state == LocalDelivery::State::kDropped) {
          co_return fail(
              "WeChat local bridge queue full: the message was dropped before a bridge took it");
        }
        // Only an entry still queued is withdrawn on stop. Erasing it keeps a bridge from taking
        // it after the failure has been reported.
        if (delivery->state == LocalDelivery::State::kQueued && stop->load()) {
          std::erase_if(*queue, [&](const LocalOutbound& e) { return e.delivery == delivery; });
          co_return fail(GatewayErrorCode::kNotHandedOver,
                         "WeChat channel stopped before a bridge took the message");
        }
      }
      co_await shared->delivery_signal.wait(seen);
    }
    // The bridge speaks text only: a file must not be reported as delivered.
    if (has_media) co_return fail(std::string(kLocalModeFileNotDelivered));
    co_return Result{};
  });
}

async::Task<Channel::Result> WeChatChannel::send_direct(const OutboundMessage& message) {
  const std::string_view recipient = message.recipient;
  // Recipient "u1|abc" gives peer "u1" and explicit token "abc"; "u1" alone gives no explicit
  // token.
  const std::size_t bar = recipient.find('|');
  const std::string peer(recipient.substr(0, bar));
  const std::string explicit_token(bar == std::string_view::npos ? std::string_view{}
                                                                 : recipient.substr(bar + 1));
  const std::string routing_token = routing_member(message.routing_state, "context_token");
  const std::string routing_session = routing_member(message.routing_state, "session_id");
  // Token precedence: the explicit token, then the routing token, then the peer's cached token
  // below.
  const std::string candidate = explicit_token.empty() ? routing_token : explicit_token;

  std::string token = candidate;
  std::string session = routing_session;
  if (!peer.empty()) {
    auto contexts = co_await shared_->context_tokens.lock();
    if (const auto it = contexts->find(peer); it != contexts->end()) {
      if (token.empty()) token = it->second.context_token;
      // A non-empty cached session overrides the session from the routing state.
      if (!it->second.session_id.empty()) session = it->second.session_id;
    }
  }
  // These logs are written only when the caller named no explicit token.
  if (explicit_token.empty()) {
    if (!token.empty()) {
      log::info(kWechatTarget, "WeChat sendmessage reusing cached context_token for " + peer);
    } else {
      log::warn(kWechatTarget,
                "WeChat sendmessage to " + peer + " has no context_token; delivery may be dropped");
    }
  }

  std::vector<nlohmann::json> bodies;
  // Text made only of white space produces no text item.
  const std::string_view text = utf8::trim_white_space(message.content);
  if (!text.empty()) {
    bodies.push_back(build_sendmessage_body(peer, session, token, build_wechat_text_item(text)));
  }
  if (message.media) {
    // A named target: g++ 12 destroys a braced temporary in a co_await argument twice.
    WeChatUploadTarget target{bot_token_, base_url_};
    auto item = co_await prepare_wechat_media_item(*http_, std::move(target), peer, *message.media);
    // A media failure returns before anything is posted, so the text part is not sent either.
    if (!item) {
      log::warn(kWechatTarget, "WeChat media preparation failed: " + item.error().text());
      co_return std::unexpected(std::move(item.error()));
    }
    bodies.push_back(build_sendmessage_body(peer, session, token, std::move(*item)));
  }
  // With neither text nor media, one empty text item is still posted.
  if (bodies.empty()) {
    bodies.push_back(build_sendmessage_body(peer, session, token, build_wechat_text_item("")));
  }

  // Posts the text before the media. The first failure stops the loop, leaving later bodies unsent
  // and the context uncached.
  for (auto& body : bodies) {
    auto outcome = co_await ilink_post(*http_, bot_token_, base_url_, "sendmessage",
                                       std::move(body), kIlinkRequestTimeout);
    auto answer = check_ilink_answer("sendmessage", outcome);
    if (!answer) {
      log::warn(kWechatTarget, answer.error().text());
      co_return std::unexpected(std::move(answer.error()));
    }
    log::info(kWechatTarget, "WeChat sendmessage OK to " + peer);
  }
  // The context is cached only after every body was accepted, so a later send to this peer can
  // reuse it.
  co_await remember_wechat_context(*shared_, peer, session, token);
  co_return Result{};
}

}  // namespace vv::gateway::wechat
