// The IM inbound consumer: the one task that turns every message from a channel into work on
// the chat session bound to its conversation, and the start-up auto-connect.
//
// Messages are handled one at a time in arrival order: a message id accepted before on the
// same channel (also by an earlier run of the program, im_seen_store.hpp) is dropped;
// otherwise the conversation is bound to a session (made on first contact), the user message
// stored, the session marked running, "im_session_updated" emitted, and the message either
// queued behind the session's running drain (queue mode, with an acknowledgement; kept in the
// database until its run's turn started, and resumed by the consumer's next start when the
// program ended first) or run at once, cutting the session's current run short (interrupt
// mode). The runs themselves are im_reply.hpp.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "async/task.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/im_sessions.hpp"

namespace vv::state {
struct AppState;
}

namespace vv::gateway {

// Takes the gateway's inbound receiver (ending at once when it was taken already) and runs
// until the queue closes.
[[nodiscard]] async::Task<void> im_inbound_consumer(std::shared_ptr<state::AppState> state,
                                                    std::shared_ptr<ImSessions> sessions);

// Connects the configured channels once.
[[nodiscard]] async::Task<void> auto_connect_im_channels(std::shared_ptr<state::AppState> state);

// Places the overlay in its default corner, shows it on top and hides the main window; the
// position is saved to the settings file only when it changed.
[[nodiscard]] async::Task<std::expected<void, GatewayError>> enter_unattended_im_mode(
    std::shared_ptr<state::AppState> state);

}  // namespace vv::gateway
