// This desktop's identity on the mobile relay, and the check every relay identifier passes.
//
// The identity slot is one process-wide optional value behind a plain mutex, held only to
// copy or replace it. It starts empty at every start and is never written to disk; pairing
// fills it, sign-out empties it. Only the slot and the identifier check exist so far: the
// relay client and the pairing commands are not built. All functions are thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mobile_bridge/mobile_bridge_error.hpp"

namespace vv::mobile_bridge {

struct DeviceIdentity {
  std::string device_id;
  std::string device_token;
  bool operator==(const DeviceIdentity&) const = default;
};

// A copy of the slot; empty when the desktop is not paired.
std::optional<DeviceIdentity> current_device_identity();

// Fills (or, with none, empties) the slot.
void set_device_identity(std::optional<DeviceIdentity> identity);

// The text unchanged when it is a UUID written as 32 hexadecimal digits, the hyphenated
// 36-character form, that form in braces, or "urn:uuid:" + that form (digits of either case);
// otherwise "Invalid bridge identifier".
[[nodiscard]] std::expected<std::string_view, MobileBridgeError> validate_bridge_identifier(
    std::string_view text);

}  // namespace vv::mobile_bridge
