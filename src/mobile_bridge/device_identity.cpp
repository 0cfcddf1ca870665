/*
 * Keeps the desktop's relay identity in a mutex-guarded, process-wide slot, checks relay
 * identifiers and device tokens, and stores the identity sealed on disk. Saving seals a JSON
 * object of id and token with the folder's secret key, then renames a uniquely named temporary
 * file over the identity file. Loading reverses this and accepts the result only if both fields
 * pass the same checks applied to relay input. Restoring copies a loaded identity into the slot
 * and leaves the slot unchanged when none loads.
 */
#include "mobile_bridge/device_identity.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "platform/folders.hpp"
#include "settings/secret_seal.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace vv::mobile_bridge {
namespace {

namespace fs = std::filesystem;

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
// Function-local statics created on first use; every access to the slot takes slot_mutex.
std::optional<DeviceIdentity>& identity_slot() {
  static std::optional<DeviceIdentity> identity;
  return identity;
}

// Groups of 8, 4, 4, 4 and 12 digits separated by "-".
bool hyphenated(std::string_view s) {
  // For example, in 0123abcd-0000-4000-8000-00000000abcd, positions 8, 13, 18 and 23 are the
  // dashes, and every other position is a hex digit of either case.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? s[i] != '-' : !is_hex_digit(s[i])) return false;
  }
  return true;
}

fs::path identity_file(const fs::path& folder) {
  return folder / kIdentityFileName;
}

}  // namespace

std::optional<DeviceIdentity> current_device_identity() {
  std::lock_guard lock(slot_mutex());
  return identity_slot();
}

void set_device_identity(std::optional<DeviceIdentity> identity) {
  std::lock_guard lock(slot_mutex());
  identity_slot() = std::move(identity);
}

bool device_identity_unchanged(const DeviceIdentity& captured) {
  std::lock_guard lock(slot_mutex());
  // An empty slot counts as changed, so emptying the slot invalidates every captured identity.
  return identity_slot() && *identity_slot() == captured;
}

async::AsyncMutex<>& identity_change_lock() {
  static async::AsyncMutex<> lock;
  return lock;
}

std::expected<std::string_view, MobileBridgeError> validate_bridge_identifier(
    std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  bool ok = false;
  // The text's length picks the form: 32 is plain hex, 36 hyphenated, 38 braced with the inner 36
  // checked, and 45 is the 9 characters of "urn:uuid:" plus 36. The returned view points into the
  // caller's text.
  switch (text.size()) {
    case 32:
      ok = is_hex(text);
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

bool is_valid_device_token(std::string_view token) {
  // 43 characters is the unpadded Base64 length of 32 bytes.
  if (token.size() != 43) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, MobileBridgeError> save_device_identity(const fs::path& folder,
                                                            const DeviceIdentity& identity) {
  (void)platform::ensure_private_dir(folder);
  auto key = settings::load_or_create_secret_key(folder);
  if (!key) return std::unexpected(MobileBridgeError(key.error().text()));
  const nlohmann::json record = {{"deviceId", identity.device_id},
                                 {"deviceToken", identity.device_token}};
  auto sealed = settings::encrypt_secret_hex(*key, record.dump());
  if (!sealed) return std::unexpected(MobileBridgeError(sealed.error().text()));
  const fs::path file = identity_file(folder);
  // A fresh UUID in the temporary name keeps concurrent saves from sharing one temporary file; the
  // rename then replaces the identity file in one step.
  const fs::path temp = folder / (file.filename().string() + "." + new_uuid_v4() + ".tmp");
  if (auto written = platform::write_temp_and_rename(temp, *sealed, file, 0600); !written) {
    return std::unexpected(MobileBridgeError(written.error().text()));
  }
  return {};
}

std::expected<void, MobileBridgeError> forget_device_identity(const fs::path& folder) {
  std::error_code ec;
  // With an error_code, fs::remove reports an absent file as no error, so forgetting a missing
  // identity succeeds.
  fs::remove(identity_file(folder), ec);
  if (ec) return std::unexpected(MobileBridgeError(ec.message()));
  return {};
}

std::optional<DeviceIdentity> load_device_identity(const fs::path& folder) {
  const fs::path file = identity_file(folder);
  std::error_code ec;
  // symlink_status does not follow a link, so a link at this path counts as present and is then
  // read or reported.
  if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  auto text = platform::read_file(file);
  if (!text) {
    log::warn(kMobileLogTarget, "Stored mobile device identity is unreadable; ignored");
    return std::nullopt;
  }
  auto key = settings::load_or_create_secret_key(folder);
  std::optional<std::string> opened;
  // A failed key load or decryption leaves opened empty and falls through to the single warning
  // below, which carries no content.
  if (key) {
    if (auto plain = settings::decrypt_secret(*key, *text)) opened = std::move(*plain);
  }
  if (opened) {
    auto record = nlohmann::json::parse(*opened, nullptr, false);
    // operator[] on the non-const record inserts null for a missing key, which is_string rejects.
    if (record.is_object() && record["deviceId"].is_string() && record["deviceToken"].is_string()) {
      DeviceIdentity identity{record["deviceId"].get<std::string>(),
                              record["deviceToken"].get<std::string>()};
      if (validate_bridge_identifier(identity.device_id) &&
          is_valid_device_token(identity.device_token)) {
        return identity;
      }
    }
  }
  log::warn(kMobileLogTarget, "Stored mobile device identity cannot be opened; ignored");
  return std::nullopt;
}

void restore_device_identity(const fs::path& folder) {
  if (auto identity = load_device_identity(folder)) set_device_identity(std::move(identity));
}

}  // namespace vv::mobile_bridge
