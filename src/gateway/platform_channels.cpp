/*
 * Builds the IM channel list from a settings value. The plain function is the factory with default
 * options. The factory moves its options into a closure, which builds a fresh list each time it is
 * called.
 */
#include "gateway/platform_channels.hpp"

#include "gateway/wechat/wechat_channel.hpp"
#include "gateway/wecom/wecom_channel.hpp"
#include "net/http_client.hpp"
#include "platform/clock.hpp"

namespace vv::gateway {
std::vector<std::shared_ptr<Channel>> platform_channels(const store::Settings& settings) {
  return platform_channel_factory({})(settings);
}

std::function<std::vector<std::shared_ptr<Channel>>(const store::Settings&)>
platform_channel_factory(PlatformChannelOptions options) {
  return [options = std::move(options)](const store::Settings& settings) {
    std::vector<std::shared_ptr<Channel>> out;
    // The given clock outlives the channels, so they may hold it without owning it.
    std::shared_ptr<platform::Clock> clock =
        options.clock != nullptr
            ? std::shared_ptr<platform::Clock>(std::shared_ptr<void>(), options.clock)
            : platform::system_clock();
    if (settings.wechat_enabled) {
      // Each WeChat channel gets a newly made HTTP client.
      out.push_back(
          std::make_shared<wechat::WeChatChannel>(settings, net::make_http_client(), clock));
    }
    // Missing WeCom credentials leave WeCom out silently rather than failing the build.
    if (settings.wecom_enabled && !settings.wecom_bot_id.empty() &&
        !settings.wecom_bot_secret.empty()) {
      // WeCom takes the clock by reference and the dial options through WeComOptions.
      out.push_back(std::make_shared<WeComChannel>(settings.wecom_bot_id, settings.wecom_bot_secret,
                                                   *clock,
                                                   WeComOptions{.dial = options.wecom_dial}));
    }
    return out;
  };
}

}  // namespace vv::gateway
