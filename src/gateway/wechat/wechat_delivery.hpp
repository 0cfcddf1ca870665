// Handing an update batch to the inbound queue: the contexts of the whole batch remembered
// first, then each user message through the duplicate filter, its attachment fetched, and
// the record queued. Both listener modes use it (the direct long poll and the local server).
//
// Runs inside a task on the runtime; the shared state's locks are held per operation only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "async/task.hpp"
#include "gateway/channel.hpp"
#include "gateway/wechat/wechat_channel.hpp"
#include "net/http_client.hpp"
#include "platform/clock.hpp"
#include "platform/unique_fd.hpp"

namespace vv::gateway::wechat {

// Ids are remembered for this long after their first sighting, however often they come again.
inline constexpr auto kSeenWindow = std::chrono::seconds(300);

// True when the id was not seen within the window (and records it); an empty id is always new
// and never recorded. Expired ids are dropped on every call.
[[nodiscard]] async::Task<bool> is_new_message_id(WeChatSharedState& shared, platform::Clock& clock,
                                                  std::string id);

// For every user message of the batch ("msgs", then "msg") that names a session or a context
// token, remembers them for its sender.
[[nodiscard]] async::Task<void> remember_batch_contexts(WeChatSharedState& shared,
                                                        const nlohmann::json& batch);

// What one run of `listen` works with, copied from the channel record; the connection tasks of
// the local server keep their own copy.
struct ListenContext {
  std::string bot_token;
  std::string base_url;  // as configured; empty: the default base
  std::string gateway_token;
  std::uint16_t gateway_port = 0;
  InboundQueue::Sender queue;
  std::shared_ptr<std::atomic<bool>> shutdown_requested;
  std::shared_ptr<WeChatSharedState> shared;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<platform::Clock> clock;
  // Local mode: the socket `connect` bound and listens on; none binds anew.
  platform::UniqueFd listener;
};

enum class DeliveryMode {
  kDirect,  // logs each message; a closed queue ends the delivery
  kLocal,   // quiet; a closed queue drops the record and goes on
};

// Delivers the batch. False when the queue was closed in direct mode (the rest is dropped).
[[nodiscard]] async::Task<bool> deliver_wechat_batch(const nlohmann::json& batch,
                                                     WeChatSharedState& shared,
                                                     platform::Clock& clock, net::HttpClient& http,
                                                     const InboundQueue::Sender& queue,
                                                     DeliveryMode mode);

}  // namespace vv::gateway::wechat
