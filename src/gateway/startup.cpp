#include "gateway/startup.hpp"

#include "gateway/gateway_manager.hpp"
#include "util/log.hpp"

namespace vv::gateway {
namespace {
constexpr std::string_view kNotBuilt = " skipped: IM gateways are not built yet";
}

void spawn_im_bridge(const state::AppState&, const std::filesystem::path&) {
  log::debug(kGatewayTarget, "IM outbox bridge" + std::string(kNotBuilt));
}

void spawn_im_inbound_consumer(host::AppHandle&, const state::AppState&) {
  log::debug(kGatewayTarget, "Gateway inbound consumer" + std::string(kNotBuilt));
}

void spawn_gateway_auto_connect(const state::AppState&) {
  log::debug(kGatewayTarget, "IM channel auto-connect" + std::string(kNotBuilt));
}

}  // namespace vv::gateway
