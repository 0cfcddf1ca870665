// This desktop's identity on the mobile relay, and the checks every relay identifier and
// device token pass.
//
// The identity slot is one process-wide optional value behind a plain mutex, held only to
// copy, compare or replace it, never across a wait. The pairing commands fill and empty it;
// every relay request copies it when it is built. The identity is also kept between runs in
// "mobile.device.identity" of the data folder, sealed with the folder's ".secret_key" like the
// other credentials (mode 0600, written through a temporary sibling): the start-up restores it
// into the slot. The device token never appears in a log line, an error text or an event.
//
// `identity_change_lock` serialises the identity commands (set and sign-out) with each other,
// held by each for its whole run; readers of the slot never take it. All functions are
// thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "async/mutex.hpp"
#include "mobile_bridge/mobile_bridge_error.hpp"

namespace vv::mobile_bridge {

inline constexpr std::string_view kIdentityFileName = "mobile.device.identity";
inline constexpr std::string_view kMobileLogTarget = "ondrelle_tormalind_lib::mobile_bridge";

struct DeviceIdentity {
  std::string device_id;
  std::string device_token;
  bool operator==(const DeviceIdentity&) const = default;
};

// A copy of the slot; empty when the desktop is not paired.
std::optional<DeviceIdentity> current_device_identity();

// Fills (or, with none, empties) the slot. Nothing is written to disk.
void set_device_identity(std::optional<DeviceIdentity> identity);

// True only when an identity is set and both its id and token equal the captured ones.
bool device_identity_unchanged(const DeviceIdentity& captured);

// Held by the identity commands for their whole run.
async::AsyncMutex<>& identity_change_lock();

// The text unchanged when it is a UUID written as 32 hexadecimal digits, the hyphenated
// 36-character form, that form in braces, or "urn:uuid:" + that form (digits of either case);
// otherwise "Invalid bridge identifier".
[[nodiscard]] std::expected<std::string_view, MobileBridgeError> validate_bridge_identifier(
    std::string_view text);

// Exactly 43 characters of the unpadded URL-safe Base64 alphabet.
bool is_valid_device_token(std::string_view token);

// Seals the identity into the folder's identity file. Fails with the sealing or file error's
// text (which never holds the token).
[[nodiscard]] std::expected<void, MobileBridgeError> save_device_identity(
    const std::filesystem::path& folder, const DeviceIdentity& identity);
// Removes the identity file; a missing file is no error.
[[nodiscard]] std::expected<void, MobileBridgeError> forget_device_identity(
    const std::filesystem::path& folder);
// The stored identity: none for a missing file; a file that cannot be opened or does not hold
// a valid identity is logged (without its content) and counts as none.
std::optional<DeviceIdentity> load_device_identity(const std::filesystem::path& folder);
// Start-up: fills the slot from the folder's identity file when one is stored.
void restore_device_identity(const std::filesystem::path& folder);

}  // namespace vv::mobile_bridge
