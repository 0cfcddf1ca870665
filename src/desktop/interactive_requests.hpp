// Requests that wait for an answer only the user can give through a form in the front end.
//
// A requester registers a request id (`open_interactive_request`) and awaits the receiving
// end, bounded by a time-out of its own; on time-out or cancellation it removes its entry
// (`close_interactive_request`), after which a reply finds nothing ("expired"). The front end
// answers once with `respond_interactive_ui`; the first reply removes the entry. The registry
// lock is held only to insert, remove or hand over, never while anyone waits. Tasks on the
// application's runtime.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "desktop/desktop_error.hpp"
#include "state/app_state.hpp"

namespace vv::desktop {

// Registers `request_id` (replacing an earlier entry of that id, whose requester then hears
// that no answer will come) and answers the end the user's values arrive on.
[[nodiscard]] async::Task<async::Receiver<nlohmann::json>> open_interactive_request(
    state::InteractiveRequests& requests, std::string request_id);

// Removes the entry, if any (expiry or abandonment).
[[nodiscard]] async::Task<void> close_interactive_request(state::InteractiveRequests& requests,
                                                          std::string request_id);

// Body of `respond_interactive_ui`: hands `values` unchanged to the requester (dropped quietly
// when it stopped listening) and removes the request; kInteractiveNotFound when no request of
// that id waits.
[[nodiscard]] async::Task<std::expected<void, DesktopError>> respond_interactive_ui(
    std::shared_ptr<state::AppState> state, std::string request_id, nlohmann::json values);

}  // namespace vv::desktop
