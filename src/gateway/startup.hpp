// What the setup hook starts of the IM gateways: the auto-connect of the configured channels,
// then the inbound consumer and the outbox bridge. It returns at once; the tasks run detached
// on the application's runtime (the consumer and the bridge for the life of the process).
#pragma once

#include <filesystem>

#include "host/app_handle.hpp"
#include "state/app_state.hpp"

namespace vv::gateway {

// The outbox bridge alone, for a gateway whose channels are registered already.
void spawn_im_bridge(const state::AppState& state, const std::filesystem::path& data_folder);
// Connects the configured channels once, then starts the inbound consumer and runs the
// outbox bridge.
void spawn_gateway_start(const state::AppState& state, const std::filesystem::path& data_folder);

}  // namespace vv::gateway
