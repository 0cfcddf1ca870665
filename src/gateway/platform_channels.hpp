// The channels the settings call for: WeChat when `wechat_enabled`, WeCom when `wecom_enabled`
// with a bot id and a secret that are not empty as stored, WeChat first.
//
// WeChat is the iLink channel (gateway/wechat/wechat_channel.hpp) with an HTTP client of its
// own. WeCom is the smart-robot long connection (gateway/wecom/wecom_channel.hpp); its `connect`
// refuses a bot id or secret made of blanks only with "missing wecom bot_id / bot_secret".
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "gateway/channel.hpp"
#include "net/websocket_client.hpp"
#include "store/settings/settings.hpp"

namespace vv::platform {
class Clock;
}

namespace vv::gateway {

struct PlatformChannelOptions {
  // The clock of the channels' waits; it outlives them.
  platform::Clock* clock = nullptr;
  // The WeCom dialer's test seam; empty in the program.
  net::WebSocketDialOptions wecom_dial;
};

// On the system clock.
std::vector<std::shared_ptr<Channel>> platform_channels(const store::Settings& settings);

// A factory for the gateway manager that builds the channels with these options.
std::function<std::vector<std::shared_ptr<Channel>>(const store::Settings&)>
platform_channel_factory(PlatformChannelOptions options);

}  // namespace vv::gateway
