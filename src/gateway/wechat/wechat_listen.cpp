// The inbound side of the WeChat channel: connect, status, health and listen.
#include "gateway/wechat/ilink_client.hpp"
#include "gateway/wechat/wechat_channel.hpp"
#include "gateway/wechat/wechat_listener.hpp"
#include "gateway/wechat/wechat_local_server.hpp"
#include "util/log.hpp"

namespace vv::gateway::wechat {

async::Task<Channel::Result> WeChatChannel::connect() {
  shutdown_requested_->store(false);
  if (!bot_token_.empty()) {
    status_ = {ChannelStatus::Kind::kConnected, {}};
    log::info(kWechatTarget, "WeChat iLink direct listener ready (bot token configured)");
  } else {
    // The port is taken here, so a port in use is a failed connect the back-off retries.
    std::lock_guard lock(listener_mutex_);
    if (!listener_) {
      auto bound = bind_wechat_local_listener(gateway_port_);
      if (!bound) {
        status_ = ChannelStatus::error(bound.error().text());
        co_return std::unexpected(std::move(bound.error()));
      }
      listener_ = std::move(*bound);
    }
    status_ = {ChannelStatus::Kind::kConnected, {}};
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

// The mode is chosen anew on every run: a bot token polls iLink, none serves the local bridge.
async::Task<Channel::Result> WeChatChannel::listen(InboundQueue::Sender queue) {
  ListenContext context{
      bot_token_,          base_url_, gateway_token_, gateway_port_, std::move(queue),
      shutdown_requested_, shared_,   http_,          clock_,        {}};
  if (bot_token_.empty()) {
    // After a failed connect there is nothing to serve on: the connect's reason is the error.
    if (status_.kind == ChannelStatus::Kind::kError) {
      co_return fail(GatewayErrorCode::kNotConnected, status_.message);
    }
    {
      std::lock_guard lock(listener_mutex_);
      context.listener = std::move(listener_);
    }
    co_return co_await run_wechat_local_server(std::move(context));
  }
  co_return co_await run_wechat_direct_poll(std::move(context));
}

}  // namespace vv::gateway::wechat
