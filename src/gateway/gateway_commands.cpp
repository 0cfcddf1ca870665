/*
 * Command entry points over the shared app state. Listing reads the manager's channel statuses.
 * Connecting delegates to gateway_connect_all. Disconnecting stops every channel under the connect
 * lock and emits an empty list. Diagnosing combines a settings snapshot with the live statuses
 * into one record per channel. Every command returns a success value.
 */
#include "gateway/gateway_commands.hpp"

#include "gateway/gateway_manager.hpp"
#include "state/app_state.hpp"
#include "util/event_sink.hpp"
#include "util/json/record.hpp"

namespace vv::gateway {

// clang-format off
VV_JSON_SCHEMA(GatewayDiagnosis, "GatewayDiagnosis",
    json::field("channel", &GatewayDiagnosis::channel),
    json::field("enabled", &GatewayDiagnosis::enabled),
    json::field("configured", &GatewayDiagnosis::configured),
    json::field("message", &GatewayDiagnosis::message))
// clang-format on

async::Task<std::expected<ChannelList, GatewayError>> list_gateway_channels(
    std::shared_ptr<state::AppState> state) {
  auto channels = co_await state->gateway->channel_statuses();
  co_return ChannelList{std::move(channels)};
}

async::Task<std::expected<ChannelList, GatewayError>> connect_gateway_channels(
    std::shared_ptr<state::AppState> state) {
  // The ChannelList from gateway_connect_all becomes the expected's success value.
  co_return co_await gateway_connect_all(state);
}

async::Task<std::expected<void, GatewayError>> disconnect_gateway_channels(
    std::shared_ptr<state::AppState> state) {
  // Holding connect_lock keeps a concurrent connect from restarting channels between the stop and
  // the empty-list emit.
  auto serial = co_await state->gateway->connect_lock().lock();
  co_await state->gateway->stop_all();
  if (state->app_handle) {
    (void)state->app_handle->events().emit_text("gateway_channels_updated",
                                                json::to_text(ChannelList{}));
  }
  co_return std::expected<void, GatewayError>{};
}

async::Task<std::expected<std::vector<GatewayDiagnosis>, GatewayError>> diagnose_gateway_channels(
    std::shared_ptr<state::AppState> state) {
  store::Settings settings;
  {
    auto live = co_await state->settings->lock();
    // The settings are copied so their lock is released before any gateway lock is awaited.
    settings = *live;
  }
  // A channel that stands in error (its port taken, its login refused) is not "ready": the
  // diagnosis names that error after what the settings say.
  std::vector<ChannelInfo> channels;
  if (state->gateway) channels = co_await state->gateway->channel_statuses();
  // A status that is a JSON object with a string "Error" member extends the message, so
  // {"Error":"address in use"} turns "WeChat iLink gateway on port 9000" into "WeChat iLink
  // gateway on port 9000: address in use".
  auto with_error = [&](std::string_view name, std::string message) {
    for (const auto& c : channels) {
      if (c.name != name || !c.status.is_object()) continue;
      auto error = c.status.find("Error");
      if (error != c.status.end() && error->is_string()) {
        message += ": " + error->get<std::string>();
      }
    }
    return message;
  };
  // Both the id and the secret must be non-empty; a wecom entry that is not configured never shows
  // its live error.
  const bool wecom_configured =
      !settings.wecom_bot_id.empty() && !settings.wecom_bot_secret.empty();
  std::vector<GatewayDiagnosis> out;
  out.push_back({"wecom", settings.wecom_enabled, wecom_configured,
                 wecom_configured ? with_error("wecom", "wecom long-connection ready")
                                  : "missing wecom bot_id / bot_secret"});
  // WeChat is always reported as configured, with its port taken from the settings.
  out.push_back({"wechat", settings.wechat_enabled, true,
                 with_error("wechat", "WeChat iLink gateway on port " +
                                          std::to_string(settings.wechat_gateway_port))});
  co_return out;
}

}  // namespace vv::gateway
