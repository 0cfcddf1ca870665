#include "gateway/startup.hpp"

#include "gateway/gateway_manager.hpp"
#include "gateway/im_inbound.hpp"
#include "gateway/im_outbox.hpp"
#include "util/log.hpp"

namespace vv::gateway {

void spawn_im_bridge(const state::AppState& state, const std::filesystem::path& data_folder) {
  async::spawn_detached(state.app_handle->runtime(),
                        im_bridge_loop(std::make_shared<state::AppState>(state), data_folder));
}

void spawn_im_inbound_consumer(host::AppHandle& app, const state::AppState& state) {
  async::spawn_detached(app.runtime(), im_inbound_consumer(std::make_shared<state::AppState>(state),
                                                           std::make_shared<ImSessions>()));
}

void spawn_gateway_auto_connect(const state::AppState& state) {
  async::spawn_detached(state.app_handle->runtime(),
                        auto_connect_im_channels(std::make_shared<state::AppState>(state)));
}

}  // namespace vv::gateway
