// Connecting the IM channels that the settings enable (wecom, wechat).
//
// The IM channels themselves are not part of this build: an enabled channel that is not
// registered with the gateway manager cannot connect, so it is reported with an error
// status and logged; a registered one counts as connected. The call never fails and ends
// by emitting "gateway_channels_updated" with the statuses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "state/app_state.hpp"

namespace vv::gateway {

struct ChannelStatus {
  enum class Kind { kDisconnected, kConnecting, kConnected, kError };
  Kind kind = Kind::kDisconnected;
  std::string message;  // kError only
};

struct RegisteredChannel {
  std::string name;
  ChannelStatus status;
  std::optional<std::string> connected_at;  // RFC 3339, while connected
};

[[nodiscard]] async::Task<std::vector<RegisteredChannel>> gateway_connect_all(
    state::AppState state);

}  // namespace vv::gateway
