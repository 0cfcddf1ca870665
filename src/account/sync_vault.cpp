/*
 * Implements the vault commands. Each command first proves that the requested user id is the
 * signed-in portal account's id, then talks to the snapshot store under the session that proof
 * returned. Prepare either opens the stored wrapped data key with a password-derived key or makes
 * a new KDF, data key and wrapped copy. It writes the device key file only after checking that the
 * session generation is unchanged, then parks the vault in the process-wide pending map, where
 * take_pending_vault removes it at most once. Delete removes the cloud snapshot first, then the
 * pending entry and the device key file.
 */
#include "account/sync_vault.hpp"

#include <sodium.h>

#include <filesystem>

#include "account/sync_transport.hpp"
#include "account/upload_commands.hpp"
#include "platform/clock.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::account {

// clang-format off
VV_JSON_SCHEMA(PrepareAccountSettingsSyncResult, "PrepareAccountSettingsSyncResult",
    json::field("snapshotExists", &PrepareAccountSettingsSyncResult::snapshot_exists),
    json::field("revision", &PrepareAccountSettingsSyncResult::revision),
    json::field("suggestedAction", &PrepareAccountSettingsSyncResult::suggested_action))
// clang-format on

namespace {

constexpr std::string_view kKeyLength = "云端个人设置密钥长度无效";
constexpr std::string_view kOtherAccount = "账号身份不一致，请重新登录";
// Device names are cut to at most this many scalars by utf8::take_scalars, after trimming.
constexpr size_t kDeviceNameScalars = 80;

// Wipes the password of a request however the command ends.
struct PasswordWiper {
  // A reference, so the wipe reaches the request's own string; in a coroutine the destructor runs
  // at every co_return and when the frame is destroyed.
  std::string& password;
  ~PasswordWiper() { wipe(password); }
};

// The key material prepare passes on: kdf and wrapped_data_key are moved into the PendingVault,
// and data_key goes both to the device key file and to that entry.
struct UnlockedVault {
  KdfParams kdf;
  CipherBlob wrapped_data_key;
  SyncKey data_key;
};

// Derivation and opening errors pass through unchanged; only a successful open of the wrong size
// becomes the key-length error.
[[nodiscard]] std::expected<UnlockedVault, AccountError> unlock_vault(
    const std::string& password, const SettingsSnapshot& snapshot) {
  auto password_key = derive_password_key(password, snapshot.envelope.kdf);
  if (!password_key) return std::unexpected(password_key.error());
  auto bytes = open_blob(*password_key, snapshot.envelope.wrapped_data_key);
  if (!bytes) return std::unexpected(bytes.error());
  // For example, a 31- or 33-byte result is wiped and refused rather than partly copied into the
  // 32-byte key.
  if (bytes->size() != 32) {
    wipe(*bytes);
    return std::unexpected(account_error(std::string(kKeyLength)));
  }
  UnlockedVault vault{snapshot.envelope.kdf, snapshot.envelope.wrapped_data_key, {}};
  // The key is copied into the SyncKey and the temporary buffer is wiped, so the plaintext is left
  // only in the vault.
  std::copy(bytes->begin(), bytes->end(), vault.data_key.bytes().begin());
  wipe(*bytes);
  return vault;
}

// Used when the store holds no snapshot: new KDF parameters, a password key from them, a random
// 32-byte data key and that key sealed under the password key, stopping at the first error.
[[nodiscard]] std::expected<UnlockedVault, AccountError> create_vault(const std::string& password) {
  auto kdf = new_vault_kdf();
  if (!kdf) return std::unexpected(kdf.error());
  auto password_key = derive_password_key(password, *kdf);
  if (!password_key) return std::unexpected(password_key.error());
  auto data_key = random_bytes_32();
  if (!data_key) return std::unexpected(data_key.error());
  auto wrapped = seal_blob(*password_key, data_key->view());
  if (!wrapped) return std::unexpected(wrapped.error());
  return UnlockedVault{std::move(*kdf), std::move(*wrapped), *data_key};
}

}  // namespace

// A function-local static, initialised once even under concurrent first calls and shared by every
// command in the process.
PendingVaults& pending_vaults() {
  static PendingVaults vaults;
  return vaults;
}

// The id's form is checked before any network request, so a refused id never reaches portal
// verification.
async::Task<std::expected<SessionSnapshot, AccountError>> sync_account_session(
    AccountState& account, const std::string& user_id) {
  auto checked = check_sync_user_id(user_id);
  if (!checked) co_return std::unexpected(checked.error());
  auto portal = co_await verify_marketing_account(account);
  if (!portal) co_return std::unexpected(std::move(portal.error()));
  if (portal->id != user_id) co_return std::unexpected(account_error(std::string(kOtherAccount)));
  // The generation and cookie of this verification are the session every later request of the
  // command runs under.
  co_return SessionSnapshot{portal->generation, portal->cookie};
}

// The entry is erased before the expiry check, so an expired entry is dropped too and one vault
// cannot be taken twice.
async::Task<std::optional<PendingVault>> take_pending_vault(AccountState& account,
                                                            const std::string& user_id) {
  auto vaults = co_await pending_vaults().lock();
  auto it = vaults->find(user_id);
  if (it == vaults->end()) co_return std::nullopt;
  PendingVault vault = std::move(it->second);
  vaults->erase(it);
  // For example, prepared at steady time t, the vault is returned before t+300 s and not at or
  // after it.
  if (account.clock->steady_now() >= vault.expires_at) co_return std::nullopt;
  co_return std::optional<PendingVault>(std::move(vault));
}

async::Task<std::expected<PrepareAccountSettingsSyncResult, AccountError>>
account_settings_sync_prepare(std::shared_ptr<AccountState> account,
                              PrepareAccountSettingsSyncRequest request) {
  // Declared before the first co_await, so the password is wiped also when verification or the
  // fetch fails.
  PasswordWiper wiper{request.password};
  auto session = co_await sync_account_session(*account, request.user_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto snapshot = co_await fetch_snapshot(*account, *session);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));

  PrepareAccountSettingsSyncResult result;
  std::expected<UnlockedVault, AccountError> vault =
      *snapshot ? unlock_vault(request.password, **snapshot) : create_vault(request.password);
  // Wiped right after its only use, before the network and file work that follows.
  wipe(request.password);
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  if (*snapshot) {
    // The stored snapshot's revision is reported with "restore"; an empty store gives no revision
    // and "backup".
    result = {true, (*snapshot)->revision, "restore"};
  } else {
    result = {false, std::nullopt, "backup"};
  }

  // Written only for the account that was proved at the start.
  auto same = co_await account->session.check_generation_locked(session->generation);
  if (!same) co_return std::unexpected(std::move(same.error()));
  // If writing the key file fails, the command stops before any pending entry is made.
  auto stored = store_vault_key(account->data_dir(), request.user_id, vault->data_key);
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  // The text is made valid first, so the trimming and scalar counting work on valid UTF-8.
  const std::string name = utf8::to_valid(request.device_name);
  PendingVault pending{
      .kdf = std::move(vault->kdf),
      .wrapped_data_key = std::move(vault->wrapped_data_key),
      .device_name =
          std::string(utf8::take_scalars(utf8::trim_white_space(name), kDeviceNameScalars)),
      .expires_at = account->clock->steady_now() + kPendingVaultLifetime,
      .data_key = vault->data_key,
  };
  {
    // insert_or_assign replaces an earlier pending vault for the same user and with it restarts
    // the 300 s.
    auto vaults = co_await pending_vaults().lock();
    vaults->insert_or_assign(request.user_id, std::move(pending));
  }
  co_return result;
}

async::Task<std::expected<AccountSettingsSyncStatus, AccountError>> account_settings_sync_status(
    std::shared_ptr<AccountState> account, std::shared_ptr<state::AppState> app) {
  // No user id is proved here; the status uses whatever session ensure returns.
  auto session = co_await account->session.ensure();
  co_return co_await fetch_sync_status(*account, session, *app);
}

async::Task<std::expected<nlohmann::json, AccountError>> account_settings_sync_delete(
    std::shared_ptr<AccountState> account, AccountSettingsSyncUserRequest request) {
  auto session = co_await sync_account_session(*account, request.user_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The cloud deletion comes first: if it fails, the pending vault and the device key file stay as
  // they were.
  auto deleted = co_await delete_snapshot(*account, *session);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  {
    auto vaults = co_await pending_vaults().lock();
    vaults->erase(request.user_id);
  }
  // Nothing is removed when no path is given for the id; removal errors, including a missing file,
  // are ignored.
  if (auto path = vault_key_path(account->data_dir(), request.user_id)) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
  // A default nlohmann::json is null, the command's empty answer.
  co_return nlohmann::json();
}

}  // namespace vv::account
