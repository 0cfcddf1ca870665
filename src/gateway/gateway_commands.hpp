// The channel commands: list, connect, disconnect and diagnose the IM channels. None answers
// an error of its own; single channels' failures show as their statuses.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "gateway/channel.hpp"
#include "gateway/gateway_error.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::state {
struct AppState;
}

namespace vv::gateway {

struct GatewayDiagnosis {
  std::string channel;
  bool enabled = false;
  bool configured = false;
  std::string message;
};
VV_JSON_RECORD(GatewayDiagnosis);

[[nodiscard]] async::Task<std::expected<ChannelList, GatewayError>> list_gateway_channels(
    std::shared_ptr<state::AppState> state);

// Stops, rebuilds and connects the channels from the current settings; answers the list it
// emitted on "gateway_channels_updated".
[[nodiscard]] async::Task<std::expected<ChannelList, GatewayError>> connect_gateway_channels(
    std::shared_ptr<state::AppState> state);

// Under `connect_lock`: stops every channel and emits "gateway_channels_updated" with an empty
// list (the stopped channels stay registered).
[[nodiscard]] async::Task<std::expected<void, GatewayError>> disconnect_gateway_channels(
    std::shared_ptr<state::AppState> state);

// WeCom, then WeChat, from the settings alone.
[[nodiscard]] async::Task<std::expected<std::vector<GatewayDiagnosis>, GatewayError>>
diagnose_gateway_channels(std::shared_ptr<state::AppState> state);

}  // namespace vv::gateway
