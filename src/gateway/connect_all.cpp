/*
 * Reads which IM channels the settings enable, marks every channel already registered with the
 * gateway as connected, and reports each enabled but unregistered one as an error with a logged
 * warning. The settings lock is held only long enough to read the two flags. When an app handle
 * exists, the statuses are emitted as a JSON array on "gateway_channels_updated", then returned.
 */
#include "gateway/connect_all.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "gateway/gateway_manager.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"

namespace vv::gateway {

async::Task<std::vector<RegisteredChannel>> gateway_connect_all(state::AppState state) {
  std::vector<std::string> wanted;
  {
    auto live = co_await state.settings->lock();
    if (live->wecom_enabled) wanted.emplace_back("wecom");
    if (live->wechat_enabled) wanted.emplace_back("wechat");
  }
  // With no gateway, nothing counts as registered, so every enabled channel ends up in error.
  const auto registered =
      state.gateway ? state.gateway->channel_names() : std::vector<std::string>{};
  std::vector<RegisteredChannel> out;
  for (const auto& name : registered) {
    out.push_back({name, {ChannelStatus::Kind::kConnected, {}}, std::nullopt});
  }
  for (const auto& name : wanted) {
    // A registered channel already has its connected entry, so skipping it here avoids listing it
    // twice.
    if (std::find(registered.begin(), registered.end(), name) != registered.end()) continue;
    const std::string why = "IM channel '" + name + "' is not available in this build";
    log::warn(kGatewayTarget, "Failed to connect channel '" + name + "': " + why);
    out.push_back({name, {ChannelStatus::Kind::kError, why}, std::nullopt});
  }
  if (state.app_handle) {
    nlohmann::json statuses = nlohmann::json::array();
    for (const auto& c : out) {
      const bool connected = c.status.kind == ChannelStatus::Kind::kConnected;
      // For example: {"name":"wecom","status":"connected"} or
      // {"name":"wechat","status":{"error":"..."}}.
      statuses.push_back({{"name", c.name},
                          {"status", connected ? nlohmann::json("connected")
                                               : nlohmann::json{{"error", c.status.message}}}});
    }
    (void)state.app_handle->events().emit("gateway_channels_updated", statuses);
  }
  co_return out;
}

}  // namespace vv::gateway
