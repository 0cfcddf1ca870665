// The inbound side of the WeChat channel: connect, status, health and listen.
#include "gateway/wechat/ilink_client.hpp"
#include "gateway/wechat/wechat_channel.hpp"
#include "util/log.hpp"

namespace vv::gateway::wechat {

async::Task<Channel::Result> WeChatChannel::connect() {
  shutdown_requested_->store(false);
  status_ = {ChannelStatus::Kind::kConnected, {}};
  if (!bot_token_.empty()) {
    log::info(kWechatTarget, "WeChat iLink direct listener ready (bot token configured)");
  } else {
    log::info(kWechatTarget, "WeChat compatibility HTTP server ready (will listen on 127.0.0.1:" +
                                 std::to_string(gateway_port_) + ")");
  }
  co_return Result{};
}

ChannelStatus WeChatChannel::status() const {
  return status_;
}

async::Task<bool> WeChatChannel::health_check() {
  co_return true;
}

// Receives nothing yet: waits until the channel is told to stop.
async::Task<Channel::Result> WeChatChannel::listen(InboundQueue::Sender) {
  while (!stop_requested()) {
    const auto seen = shared_->queue_signal.generation();
    if (stop_requested()) break;
    co_await shared_->queue_signal.wait(seen);
  }
  co_return Result{};
}

}  // namespace vv::gateway::wechat
