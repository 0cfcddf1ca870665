// What the chat send path needs of the mobile bridge for a session shared with a paired phone
// (source "mobile"): the message goes to the relay first and is stored locally with the
// relay's sequence number, and the desktop turn is recorded (`mobile_desktop_turns`) so that
// its outcome can be reported back.
//
// Requests go through a process-wide, replaceable transport; the default one answers every
// request with "Mobile relay client is not available in this build" (tests install their
// own). Since no
// command can pair the desktop yet, a phone-linked session is refused before any request
// ("Please reconnect this desktop"). The rows are written by the session store
// (store/session_store.hpp), on the caller's locked main connection; the database lock is
// never held across a relay request.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "state/app_state.hpp"
#include "store/sqlite.hpp"

namespace vv::mobile_bridge {

inline constexpr std::size_t kSharedMessageMaxChars = 8000;

using RelayAnswer = std::expected<nlohmann::json, std::string>;
using RelayTransport = std::function<async::Task<RelayAnswer>(std::string method, std::string path,
                                                              std::optional<nlohmann::json> body)>;

// Replaces the process-wide relay transport (none: back to the unavailable one).
void set_relay_transport(RelayTransport transport);

// One request to the relay: method, path below the relay's API base, optional JSON body.
[[nodiscard]] async::Task<RelayAnswer> mobile_relay_request(std::string method, std::string path,
                                                            std::optional<nlohmann::json> body);

// Stores a message of a shared session as the relay numbered it, counted in the session's
// message count. The same id with the same session, role and content again is no change;
// otherwise "shared message ID conflicts with local content"; a sequence beyond the signed
// 64-bit range "shared sequence out of range".
[[nodiscard]] std::expected<void, std::string> import_shared_message(
    store::Connection& conn, std::string_view session_id, std::string_view message_id,
    std::string_view role, std::string_view content, std::uint64_t seq,
    std::string_view origin_device_id);

// Before the user message of a phone-linked session is stored: the content goes to the relay
// and comes back numbered; the message and the desktop turn are stored locally.
[[nodiscard]] async::Task<std::expected<void, std::string>> mirror_turn_to_phone(
    std::shared_ptr<state::AppState> state, std::string session_id, std::string content);

// After the runtime start of a phone-linked session failed: every open desktop turn of the
// session is reported failed to the relay and completed locally. Never fails.
[[nodiscard]] async::Task<void> report_failed_phone_turns(std::shared_ptr<state::AppState> state,
                                                          std::string session_id);

}  // namespace vv::mobile_bridge
