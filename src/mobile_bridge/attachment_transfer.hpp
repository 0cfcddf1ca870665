// Phones fetching registered attachments in blocks. An authorization (a relay-verified ticket)
// opens the file once, hashes it and puts a transfer in the process-wide table; blocks are
// then read strictly in order, each only while the file's size and modification time still
// match its record. The relay is asked whether the attachment is still available after every
// 1 MiB served or 10 s passed.
//
// The table is behind one std::mutex, held only for a look-up, insert, drop or the read of one
// block (at most 16 KiB); never across a relay call or the authorization's hashing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "mobile_bridge/mobile_bridge_error.hpp"

namespace vv::account {
struct AccountState;
}

namespace vv::mobile_bridge {

inline constexpr std::uint64_t kMaxTransferBlock = 16384;

// Body of `mobile_attachment_authorize`: the relay's "attachment" object.
[[nodiscard]] async::Task<std::expected<nlohmann::json, MobileBridgeError>>
mobile_attachment_authorize(std::shared_ptr<account::AccountState> account,
                            std::string attachment_id, std::string mobile_device_id,
                            std::string ticket, std::uint64_t offset);

// Body of `mobile_attachment_read_chunk`: the block in standard Base64.
[[nodiscard]] async::Task<std::expected<std::string, MobileBridgeError>>
mobile_attachment_read_chunk(std::shared_ptr<account::AccountState> account,
                             std::string attachment_id, std::uint64_t offset, std::uint64_t length);

// Body of `mobile_attachment_cancel`: drops the transfer, if any; no relay call.
[[nodiscard]] std::expected<void, MobileBridgeError> mobile_attachment_cancel(
    const std::string& attachment_id);

// Body of `mobile_bridge_attachments`: the relay's list of a shared session's attachments.
[[nodiscard]] async::Task<std::expected<nlohmann::json, MobileBridgeError>>
mobile_bridge_attachments(std::shared_ptr<account::AccountState> account, std::string session_id);

// Withdraws the relay's copy of the attachment (DELETE); the relay failure's text otherwise.
[[nodiscard]] async::Task<std::expected<void, MobileBridgeError>> revoke_relay_attachment(
    account::AccountState& account, std::string attachment_id);

// Drops every transfer (sign-out, a new device identity).
void clear_attachment_transfers();
// Drops the transfers of one phone (unlinked).
void drop_transfers_for_mobile_device(std::string_view mobile_device_id);

}  // namespace vv::mobile_bridge
