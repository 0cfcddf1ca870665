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

void spawn_gateway_start(const state::AppState& state, const std::filesystem::path& data_folder) {
  // The consumer and the outbox start once the enabled channels are registered: the replies
  // of the messages the consumer resumes, and a row the outbox finds at start (one put back
  // from "sending" above all), must not fail on a channel that is not there yet. Messages
  // that arrive meanwhile wait in the inbound queue.
  async::spawn_detached(state.app_handle->runtime(),
                        [](std::shared_ptr<state::AppState> state,
                           std::filesystem::path folder) -> async::Task<void> {
                          co_await auto_connect_im_channels(state);
                          async::spawn_detached(
                              state->app_handle->runtime(),
                              im_inbound_consumer(state, std::make_shared<ImSessions>()));
                          co_await im_bridge_loop(state, std::move(folder));
                        }(std::make_shared<state::AppState>(state), data_folder));
}

}  // namespace vv::gateway
