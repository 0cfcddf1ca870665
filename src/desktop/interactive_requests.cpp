/*
 * Keeps a lock-guarded map from request id to the sending end of a channel: opening inserts a
 * sender and hands back its receiver, closing erases it, and a reply takes the sender out and
 * sends through it.
 */
#include "desktop/interactive_requests.hpp"

namespace vv::desktop {

async::Task<async::Receiver<nlohmann::json>> open_interactive_request(
    state::InteractiveRequests& requests, std::string request_id) {
  auto [sender, receiver] = async::make_channel<nlohmann::json>();
  auto registry = co_await requests.lock();
  (*registry)[std::move(request_id)] = std::move(sender);
  co_return std::move(receiver);
}

async::Task<void> close_interactive_request(state::InteractiveRequests& requests,
                                            std::string request_id) {
  auto registry = co_await requests.lock();
  registry->erase(request_id);
}

async::Task<std::expected<void, DesktopError>> respond_interactive_ui(
    std::shared_ptr<state::AppState> state, std::string request_id, nlohmann::json values) {
  auto registry = co_await state->interactive_requests->lock();
  // Extracting removes the entry before sending, so a second reply for the same id finds nothing
  // and answers kInteractiveNotFound.
  auto node = registry->extract(request_id);
  if (node.empty()) {
    co_return std::unexpected(DesktopError(DesktopErrorCode::kInteractiveNotFound));
  }
  // A requester that stopped listening drops the values; the reply still succeeds.
  (void)node.mapped().send(std::move(values));
  co_return std::expected<void, DesktopError>{};
}

}  // namespace vv::desktop
