// The channels the settings call for: WeChat when `wechat_enabled`, WeCom when `wecom_enabled`
// with a bot id and a secret that are not empty as stored, WeChat first.
//
// The platform clients are not part of this build: such a channel's `connect` sets the status
// Error with "IM channel '<name>' is not available in this build" (WeCom first refuses bot id
// or secret made of blanks only with "missing wecom bot_id / bot_secret"), so the lists show
// why it is not connected and no listener starts for it.
#pragma once

#include <memory>
#include <vector>

#include "gateway/channel.hpp"
#include "store/settings/settings.hpp"

namespace vv::gateway {

std::vector<std::shared_ptr<Channel>> platform_channels(const store::Settings& settings);

}  // namespace vv::gateway
