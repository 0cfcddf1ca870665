// What a session shared with a paired phone (source "mobile") goes through on this desktop:
// the import of a relay message with its sequence number, the opening of a desktop turn on the
// relay before the chat turn stores its user message, the failure report when the turn cannot
// start, and the front end's query of a session's active turn.
//
// A desktop turn is opened on the relay first (the relay numbers the message), then stored
// locally with that number and recorded in `mobile_desktop_turns`; a later sync run
// (mobile_bridge/session_sync.hpp) keeps it alive and closes it once the answer is shared.
// The database lock is taken for one statement group at a time and never held across a relay
// request. Callable from any runtime task.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "account/account_state.hpp"
#include "async/task.hpp"
#include "mobile_bridge/mobile_bridge_error.hpp"
#include "state/app_state.hpp"
#include "store/shared_message_store.hpp"
#include "store/sqlite.hpp"

namespace vv::mobile_bridge {

inline constexpr std::size_t kSharedMessageMaxChars = 8000;

// Stores a message of a shared session as the relay numbered it, in one transaction: true
// when a new row was stored (and counted), false when the row was there and is now marked
// shared. A row with that id and another session, role, content or sequence: "shared message
// ID conflicts with local content"; a sequence beyond the signed 64-bit range, before anything
// is written: "shared sequence out of range".
[[nodiscard]] std::expected<bool, MobileBridgeError> import_shared_message(
    store::Connection& conn, std::string_view session_id, std::string_view message_id,
    std::string_view role, std::string_view content, std::uint64_t seq,
    std::string_view origin_device_id);

// The same through a writer whose batch the caller groups in one transaction.
[[nodiscard]] std::expected<bool, MobileBridgeError> import_shared_message_with(
    store::SharedMessageWriter& writer, std::string_view session_id, std::string_view message_id,
    std::string_view role, std::string_view content, std::uint64_t seq,
    std::string_view origin_device_id);

// Before the user message of a shared session is stored: the content (1 to 8000 characters,
// not blank) goes to the relay as a new turn and comes back numbered; the message and the open
// desktop turn are stored locally. Without an identity: "Please reconnect this desktop",
// nothing sent.
[[nodiscard]] async::Task<std::expected<void, MobileBridgeError>> mirror_turn_to_phone(
    std::shared_ptr<account::AccountState> account, std::shared_ptr<state::AppState> state,
    std::string session_id, std::string content);

// After the runtime start of a shared session failed: every open desktop turn of the session
// is reported failed to the relay and completed locally, in order. Never fails.
[[nodiscard]] async::Task<void> report_failed_phone_turns(
    std::shared_ptr<account::AccountState> account, std::shared_ptr<state::AppState> state,
    std::string session_id);

// Body of `mobile_bridge_active_turn`: the relay's answer for the session's active turn,
// unchanged.
[[nodiscard]] async::Task<std::expected<nlohmann::json, MobileBridgeError>>
mobile_bridge_active_turn(std::shared_ptr<account::AccountState> account, std::string session_id);

}  // namespace vv::mobile_bridge
