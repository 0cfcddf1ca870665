#include "mobile_bridge/device_identity.hpp"

#include <mutex>

namespace vv::mobile_bridge {
namespace {

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
std::optional<DeviceIdentity>& slot() {
  static std::optional<DeviceIdentity> identity;
  return identity;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view s) {
  for (char c : s) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// Groups of 8, 4, 4, 4 and 12 digits separated by "-".
bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<DeviceIdentity> current_device_identity() {
  std::lock_guard lock(slot_mutex());
  return slot();
}

void set_device_identity(std::optional<DeviceIdentity> identity) {
  std::lock_guard lock(slot_mutex());
  slot() = std::move(identity);
}

std::expected<std::string_view, MobileBridgeError> validate_bridge_identifier(
    std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  bool ok = false;
  switch (text.size()) {
    case 32:
      ok = all_hex(text);
      break;
    case 36:
      ok = hyphenated(text);
      break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && hyphenated(text.substr(1, 36));
      break;
    case 45:
      ok = text.starts_with(kUrn) && hyphenated(text.substr(kUrn.size()));
      break;
    default:
      break;
  }
  if (!ok)
    return std::unexpected(
        MobileBridgeError(MobileBridgeErrorCode::kInvalidIdentifier, "Invalid bridge identifier"));
  return text;
}

}  // namespace vv::mobile_bridge
