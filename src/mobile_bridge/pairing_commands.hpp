// The pairing and device commands: pairing through the relay, the desktop's relay identity
// (set and signed out), the paired phones, signalling and the change feed.
//
// Most are thin: they check their identifiers, send one relay request and answer the relay's
// JSON unchanged. The identity commands are not: a change of identity (another device id or
// token) or a sign-out discards everything held for the old one (the local shared sessions,
// the import cursors, the background sync) and emits "mobile_bridge_updated". Both hold
// `identity_change_lock` for their whole run. The identity is kept sealed in the data folder
// of the account state (mobile_bridge/device_identity.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/account_state.hpp"
#include "async/task.hpp"
#include "mobile_bridge/mobile_bridge_error.hpp"
#include "state/app_state.hpp"

namespace vv::mobile_bridge {

using RelayJson = std::expected<nlohmann::json, MobileBridgeError>;

// The name a pairing gives this desktop: COMPUTERNAME trimmed, control characters dropped,
// at most 80 characters; "Velmora Vido Windows" when nothing is left.
std::string desktop_pairing_name(const char* computer_name);

[[nodiscard]] async::Task<RelayJson> mobile_bridge_start_pairing(
    std::shared_ptr<account::AccountState> account);
[[nodiscard]] async::Task<RelayJson> mobile_bridge_pairing_status(
    std::shared_ptr<account::AccountState> account, std::string pairing_id);
[[nodiscard]] async::Task<std::expected<void, MobileBridgeError>> mobile_bridge_set_device(
    std::shared_ptr<account::AccountState> account, std::shared_ptr<state::AppState> state,
    std::string device_id, std::string device_token);
[[nodiscard]] async::Task<std::expected<void, MobileBridgeError>> mobile_bridge_sign_out(
    std::shared_ptr<account::AccountState> account, std::shared_ptr<state::AppState> state);
[[nodiscard]] async::Task<RelayJson> mobile_bridge_devices(
    std::shared_ptr<account::AccountState> account);
[[nodiscard]] async::Task<RelayJson> mobile_bridge_unlink(
    std::shared_ptr<account::AccountState> account, std::shared_ptr<state::AppState> state,
    std::string desktop_device_id, std::string mobile_device_id);
[[nodiscard]] async::Task<RelayJson> mobile_bridge_signals(
    std::shared_ptr<account::AccountState> account, std::string device_id, std::uint64_t after);
[[nodiscard]] async::Task<RelayJson> mobile_bridge_send_signal(
    std::shared_ptr<account::AccountState> account, std::string desktop_device_id,
    std::string mobile_device_id, std::string sender_device_id, std::string recipient_device_id,
    std::string kind, nlohmann::json payload);
[[nodiscard]] async::Task<RelayJson> mobile_bridge_changes(
    std::shared_ptr<account::AccountState> account, std::uint64_t after_seq);

}  // namespace vv::mobile_bridge
