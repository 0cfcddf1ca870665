/*
 * Stores the reply contexts of a whole update batch, then drops repeated message ids, fetches each
 * record's attachment and queues the records in order. The duplicate filter is a map from id to
 * first-sighting time, kept under the shared lock and pruned on every call. All contexts of the
 * batch are stored before any record is queued. Both listener modes share this path; the delivery
 * mode decides only the logging and what a closed queue does.
 */
#include "gateway/wechat/wechat_delivery.hpp"

#include "gateway/wechat/ilink_client.hpp"
#include "gateway/wechat/wechat_inbound.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::gateway::wechat {

async::Task<bool> is_new_message_id(WeChatSharedState& shared, platform::Clock& clock,
                                    std::string id) {
  // An empty id returns at once, without taking the lock or recording anything, so id-less
  // messages never count as duplicates.
  if (id.empty()) co_return true;
  auto seen = co_await shared.seen_message_ids.lock();
  const auto now = clock.steady_now();
  // An entry stamped in the future stays: its age is negative.
  std::erase_if(*seen, [&](const auto& entry) { return now - entry.second >= kSeenWindow; });
  // try_emplace keeps the first stamp for a known id, so the window runs from the first sighting:
  // an id seen at 0 s and again at 200 s is refused, and it is still erased once 300 s have passed
  // since 0 s.
  co_return seen->try_emplace(std::move(id), now).second;
}

async::Task<void> remember_batch_contexts(WeChatSharedState& shared, const nlohmann::json& batch) {
  if (!batch.is_object()) co_return;
  auto text = [](const nlohmann::json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto remember = [&](const nlohmann::json& m) -> async::Task<void> {
    if (!m.is_object()) co_return;
    auto type = m.find("message_type");
    if (type == m.end() || !type->is_number_integer() || type->get<std::int64_t>() != 1) {
      co_return;
    }
    std::string from = text(m, "from_user_id");
    std::string session = text(m, "session_id");
    std::string token = text(m, "context_token");
    // A sender and at least one of session or token are needed; the empty one of the two is passed
    // on, and remember_wechat_context skips empty values, so it leaves any stored value in place.
    if (from.empty() || (session.empty() && token.empty())) co_return;
    co_await remember_wechat_context(shared, std::move(from), std::move(session), std::move(token));
  };
  if (auto msgs = batch.find("msgs"); msgs != batch.end() && msgs->is_array()) {
    for (const auto& m : *msgs) co_await remember(m);
  }
  // "msg" comes after "msgs", the same order parse_wechat_updates uses; a later message from the
  // same peer overwrites that peer's stored values.
  if (auto msg = batch.find("msg"); msg != batch.end()) co_await remember(*msg);
}

async::Task<bool> deliver_wechat_batch(const nlohmann::json& batch, WeChatSharedState& shared,
                                       platform::Clock& clock, net::HttpClient& http,
                                       const InboundQueue::Sender& queue, DeliveryMode mode) {
  co_await remember_batch_contexts(shared, batch);
  for (auto& record : parse_wechat_updates(batch)) {
    if (!co_await is_new_message_id(shared, clock, record.message_id)) {
      log::info(kWechatTarget, "WeChat dropping duplicate inbound message id=" + record.message_id +
                                   " from " + record.sender_id);
      continue;
    }
    record = co_await attach_wechat_media(std::move(record), http);
    if (mode == DeliveryMode::kDirect) {
      log::info(kWechatTarget, "WeChat inbound from " + record.sender_id + ": " +
                                   std::string(utf8::take_scalars(record.text, 60)));
    }
    // A record's id is recorded as seen before it is queued. In local mode a refused record is
    // skipped and the loop goes on; in direct mode the first refusal ends the batch.
    if (!co_await queue.send(std::move(record)) && mode == DeliveryMode::kDirect) {
      log::warn(kWechatTarget, "WeChat inbound consumer dropped");
      co_return false;
    }
  }
  co_return true;
}

}  // namespace vv::gateway::wechat
