// The encrypted envelope of the settings backup and the keys behind it.
//
// Two keys: a data key (32 random bytes, one per vault) seals the payload with
// XChaCha20-Poly1305; a password key derived from the portal login password with Argon2id
// wraps the data key. Every envelope of a vault carries the vault's first `kdf` and
// `wrappedDataKey` unchanged; only `payload` is sealed anew. On this device the data key also
// lives in "account-settings-vault-<user id>.key" of the data folder, sealed with that
// folder's ".secret_key".
//
// Keys are held in `SyncKey`, which wipes its bytes when destroyed; nothing here logs. The
// operations keep no state and take no lock; the derivation is CPU and memory bound and runs
// on the calling task. Failures are the fixed texts the front end shows.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "account/account_error.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::account {

// One sealed byte string: standard Base64 of the 24-byte nonce, and of ciphertext + tag.
struct CipherBlob {
  std::string nonce;
  std::string ciphertext;
};
VV_JSON_RECORD(CipherBlob);

struct KdfParams {
  std::string algorithm;
  std::string salt;  // standard Base64
  uint32_t memory_kib = 0;
  uint32_t iterations = 0;
  uint32_t parallelism = 0;
};
VV_JSON_RECORD(KdfParams);

struct SettingsEnvelope {
  uint32_t version = 0;
  KdfParams kdf;
  CipherBlob wrapped_data_key;
  CipherBlob payload;
};
VV_JSON_RECORD(SettingsEnvelope);

inline constexpr uint32_t kEnvelopeVersion = 2;
inline constexpr uint32_t kNewVaultMemoryKiB = 65536;
inline constexpr uint32_t kNewVaultIterations = 3;
inline constexpr uint32_t kNewVaultParallelism = 1;

// 32 key bytes, zeroed when the holder goes away. Copies are wiped too.
class SyncKey {
 public:
  SyncKey() = default;
  SyncKey(const SyncKey& other) = default;
  SyncKey& operator=(const SyncKey& other) = default;
  ~SyncKey();

  std::array<uint8_t, 32>& bytes() { return bytes_; }
  const std::array<uint8_t, 32>& bytes() const { return bytes_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::array<uint8_t, 32> bytes_{};
};

// Overwrites a text (a password, an opened key) with zeros before it is dropped.
void wipe(std::string& text);

[[nodiscard]] std::expected<SyncKey, AccountError> random_bytes_32();
[[nodiscard]] std::expected<CipherBlob, AccountError> seal_blob(const SyncKey& key,
                                                                std::string_view plaintext);
[[nodiscard]] std::expected<std::string, AccountError> open_blob(const SyncKey& key,
                                                                 const CipherBlob& blob);
[[nodiscard]] std::expected<SyncKey, AccountError> derive_password_key(std::string_view password,
                                                                       const KdfParams& kdf);
// The parameters of a new vault around a fresh 32-byte salt.
[[nodiscard]] std::expected<KdfParams, AccountError> new_vault_kdf();

// The user id names a local file: "/", "\", NUL and ".." are refused.
[[nodiscard]] std::expected<void, AccountError> check_sync_user_id(std::string_view user_id);
[[nodiscard]] std::expected<std::filesystem::path, AccountError> vault_key_path(
    const std::filesystem::path& data_dir, std::string_view user_id);
[[nodiscard]] std::expected<void, AccountError> store_vault_key(
    const std::filesystem::path& data_dir, std::string_view user_id, const SyncKey& data_key);
[[nodiscard]] std::expected<SyncKey, AccountError> load_vault_key(
    const std::filesystem::path& data_dir, std::string_view user_id);

}  // namespace vv::account
