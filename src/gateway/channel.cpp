/*
 * Implements the channel record helpers and the inbound queue. A ChannelStatus has three views
 * here: the JSON value for the front end, the form written in log lines, and a lower-case word.
 * InboundQueue pairs an async channel with a shared semaphore. Each queued message carries a
 * permit inside its slot, so at most `capacity` messages are waiting at once, and a permit frees
 * when its slot is dropped.
 */
#include "gateway/channel.hpp"

#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::gateway {

// clang-format off
VV_JSON_SCHEMA(ChannelInfo, "ChannelInfo",
    json::field("name", &ChannelInfo::name),
    json::field("status", &ChannelInfo::status),
    json::field("connected_at", &ChannelInfo::connected_at))
VV_JSON_SCHEMA(ChannelList, "ChannelList",
    json::field("channels", &ChannelList::channels))
// clang-format on

nlohmann::json status_value(const ChannelStatus& status) {
  switch (status.kind) {
    case ChannelStatus::Kind::kDisconnected:
      return "Disconnected";
    case ChannelStatus::Kind::kConnecting:
      return "Connecting";
    case ChannelStatus::Kind::kConnected:
      return "Connected";
    case ChannelStatus::Kind::kError:
      break;
  }
  return {{"Error", status.message}};
}

std::string status_log_form(const ChannelStatus& status) {
  if (status.kind != ChannelStatus::Kind::kError) return status_value(status).get<std::string>();
  // dump() quotes and escapes the message, so a message a"b is logged as Error("a\"b").
  return "Error(" + nlohmann::json(status.message).dump() + ")";
}

std::string_view status_word(const ChannelStatus& status) {
  switch (status.kind) {
    case ChannelStatus::Kind::kDisconnected:
      return "disconnected";
    case ChannelStatus::Kind::kConnecting:
      return "connecting";
    case ChannelStatus::Kind::kConnected:
      return "connected";
    case ChannelStatus::Kind::kError:
      break;
  }
  return "error";
}

std::string conversation_key(const InboundMessage& message) {
  if (message.conversation_id) {
    auto trimmed = utf8::trim_white_space(*message.conversation_id);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // A reply target made only of white space falls through to sender_id; a usable one is returned
  // untrimmed.
  if (!utf8::trim_white_space(message.reply_target).empty()) return message.reply_target;
  return message.sender_id;
}

async::Task<bool> InboundQueue::Sender::send(InboundMessage message) const {
  // A default-constructed Sender has no semaphore and never sends.
  if (!room_) co_return false;
  // Waits here while all permits are held, which is what bounds the queue.
  auto permit = co_await room_->acquire();
  // When the receiver is closed, the slot and its permit are dropped and send answers false.
  co_return tx_.send(Slot{std::move(message), std::move(permit)});
}

async::Task<std::optional<InboundMessage>> InboundQueue::Receiver::recv() {
  auto slot = co_await rx_.recv();
  if (!slot) co_return std::nullopt;
  // The slot's permit goes back as the slot goes: room for the next message.
  co_return std::move(slot->message);
}

std::pair<InboundQueue::Sender, InboundQueue::Receiver> InboundQueue::make(std::size_t capacity) {
  auto [tx, rx] = async::make_channel<Slot>();
  Sender sender;
  sender.tx_ = std::move(tx);
  // The permits live in the slots, so the receiver frees room just by dropping each slot and never
  // touches the semaphore itself.
  sender.room_ = std::make_shared<async::AsyncSemaphore>(capacity);
  Receiver receiver;
  receiver.rx_ = std::move(rx);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace vv::gateway
