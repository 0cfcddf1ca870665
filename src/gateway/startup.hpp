// What the setup hook starts of the IM gateways: the outbox bridge, the inbound consumer and
// the auto-connect of the configured channels. Each returns at once; the tasks run detached
// on the application's runtime (the consumer and the bridge for the life of the process).
#pragma once

#include <filesystem>

#include "host/app_handle.hpp"
#include "state/app_state.hpp"

namespace vv::gateway {

void spawn_im_bridge(const state::AppState& state, const std::filesystem::path& data_folder);
void spawn_im_inbound_consumer(host::AppHandle& app, const state::AppState& state);
void spawn_gateway_auto_connect(const state::AppState& state);

}  // namespace vv::gateway
