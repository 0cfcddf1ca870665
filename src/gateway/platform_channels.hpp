// The channels the settings call for: WeChat when `wechat_enabled`, WeCom when `wecom_enabled`
// with a bot id and a secret that are not empty as stored, WeChat first.
//
// WeChat is the WeChat channel with the program's HTTP client and clock. The WeCom client is
// not part of this build: its `connect` sets the status Error with "IM channel 'wecom' is not
// available in this build" (first refusing bot id or secret made of blanks only with "missing
// wecom bot_id / bot_secret"), so the lists show why it is not connected and no listener
// starts for it.
#pragma once

#include <memory>
#include <vector>

#include "gateway/channel.hpp"
#include "store/settings/settings.hpp"

namespace vv::gateway {

std::vector<std::shared_ptr<Channel>> platform_channels(const store::Settings& settings);

}  // namespace vv::gateway
