/*
 * Implements the settings backup. run_backup proves the session, obtains the vault and reads the
 * cloud snapshot as the base. It then overwrites the chosen categories with local settings, merges
 * memory changes, seals the result and puts it on the condition of the base revision. Every step
 * after the session check uses the same SessionSnapshot, and still_current compares its generation
 * before each local write and before the put. Both public commands are run_backup with a different
 * category list.
 */
#include "account/sync_backup.hpp"

#include "account/sync_memory.hpp"
#include "account/sync_transport.hpp"
#include "account/sync_vault.hpp"
#include "state/app_state.hpp"

namespace vv::account {
namespace {

// Returned when neither a pending vault nor a cloud snapshot exists, so there is no kdf or wrapped
// key to seal with.
constexpr std::string_view kNoVault = "请重新登录后选择首次加密备份";

// The kdf and wrapped key every envelope of the vault repeats, and the data key.
struct BackupVault {
  KdfParams kdf;
  CipherBlob wrapped_data_key;
  std::string device_name;
  // Opens the base payload and seals the new one.
  SyncKey data_key;
};

async::Task<std::expected<BackupVault, AccountError>> obtain_vault(AccountState& account,
                                                                   const SessionSnapshot& session,
                                                                   const std::string& user_id) {
  // A vault left pending by a prepare takes precedence over the cloud's, device name included.
  // Otherwise the snapshot's kdf and wrapped key are reused, and the data key comes from the vault
  // key file in the data directory.
  auto pending = co_await take_pending_vault(account, user_id);
  if (pending) {
    co_return BackupVault{std::move(pending->kdf), std::move(pending->wrapped_data_key),
                          std::move(pending->device_name), pending->data_key};
  }
  auto snapshot = co_await fetch_snapshot(account, session);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  // A first backup needs the vault that a fresh prepare leaves pending.
  if (!*snapshot) co_return std::unexpected(account_error(std::string(kNoVault)));
  auto key = load_vault_key(account.data_dir(), user_id);
  if (!key) co_return std::unexpected(std::move(key.error()));
  co_return BackupVault{(*snapshot)->envelope.kdf, (*snapshot)->envelope.wrapped_data_key,
                        std::string(kDesktopDeviceName), *key};
}

async::Task<std::expected<AccountSettingsSyncStatus, AccountError>> run_backup(
    std::shared_ptr<AccountState> account, std::shared_ptr<state::AppState> app,
    std::string user_id, std::vector<std::string> ids) {
  // A category list that does not resolve ends the command before the session is checked or
  // anything is sent.
  auto categories = resolve_sync_categories(ids);
  if (!categories) co_return std::unexpected(std::move(categories.error()));
  const bool with_memory = selects_memory(ids);
  auto session = co_await sync_account_session(*account, user_id);
  if (!session) co_return std::unexpected(std::move(session.error()));

  auto vault = co_await obtain_vault(*account, *session, user_id);
  if (!vault) co_return std::unexpected(std::move(vault.error()));

  // The base: what the store holds now, and its revision for the conditional put.
  auto base = co_await fetch_snapshot(*account, *session);
  if (!base) co_return std::unexpected(std::move(base.error()));
  uint64_t base_revision = 0;
  CloudSettingsPayload payload = fresh_cloud_payload();
  if (*base) {
    base_revision = (*base)->revision;
    auto opened = open_payload_blob(vault->data_key, (*base)->envelope.payload);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    payload = std::move(*opened);
  }

  if (with_memory) {
    // The memory identity is bound before the local memory changes are collected.
    auto bound = co_await bind_memories_while_current(*account, *session, *app, user_id);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
  }

  nlohmann::json local;
  {
    // The settings lock is released at the end of this block, before the database lock is taken.
    auto settings = co_await app->settings->lock();
    local = settings_to_cloud_json(*settings);
  }
  auto grouped = group_settings_by_category(local);
  for (const SyncCategoryDef* c : *categories) {
    const std::string id(c->id);
    auto it = grouped.find(id);
    // A chosen category with no local keys becomes an empty object, which clears it in the cloud.
    // Categories that were not chosen keep the base payload's values.
    payload.categories[id] = it != grouped.end() ? it->second : nlohmann::json::object();
  }

  if (with_memory) {
    std::expected<std::vector<MemoryCloudChange>, AccountError> changes;
    {
      auto db = co_await app->db->lock();
      changes = collect_local_memory_changes(*db);
    }
    if (!changes) co_return std::unexpected(std::move(changes.error()));
    // Local changes are merged into the changes the base already holds rather than replacing them.
    payload.memory_changes = merge_memory_changes(payload.memory_changes, *changes);
  }

  auto encoded = encode_cloud_payload(payload);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  auto sealed = seal_blob(vault->data_key, *encoded);
  // The plaintext is wiped before the seal result is checked, so it is wiped on failure too.
  wipe(*encoded);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));

  SnapshotPutBody body{.base_revision = base_revision,
                       .schema_version = 2,
                       .device_name = vault->device_name,
                       .envelope = {.version = kEnvelopeVersion,
                                    .kdf = vault->kdf,
                                    .wrapped_data_key = vault->wrapped_data_key,
                                    .payload = std::move(*sealed)}};
  // Checked right before the put, so a sign-in or sign-out during reading and sealing stops the
  // write.
  if (auto same = still_current(*account, *session); !same) co_return std::unexpected(same.error());
  // The put carries base_revision, so a snapshot that another device changed after the base was
  // read is refused.
  auto put = co_await put_snapshot(*account, *session, body);
  if (!put) co_return std::unexpected(std::move(put.error()));

  if (with_memory) {
    // Memories the cloud held newer reach this computer only once the cloud took the write.
    auto applied =
        co_await apply_memories_while_current(*account, *session, *app, payload.memory_changes);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
  }
  co_return co_await fetch_sync_status(*account, *session, *app);
}

}  // namespace

std::expected<CloudSettingsPayload, AccountError> open_payload_blob(const SyncKey& data_key,
                                                                    const CipherBlob& blob) {
  auto bytes = open_blob(data_key, blob);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto decoded = decode_cloud_payload(*bytes);
  // The decrypted bytes are wiped whether decoding succeeded or not.
  wipe(*bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return migrate_payload_version(std::move(*decoded));
}

async::Task<std::expected<void, AccountError>> bind_memories_while_current(
    AccountState& account, const SessionSnapshot& session, state::AppState& app,
    const std::string& user_id) {
  auto db = co_await app.db->lock();
  // The generation is checked after the lock wait, just before the write, so a session change
  // while waiting for the database stops it.
  if (auto same = still_current(account, session); !same) co_return same;
  co_return bind_memory_sync_identity(*db, user_id);
}

async::Task<std::expected<void, AccountError>> apply_memories_while_current(
    AccountState& account, const SessionSnapshot& session, state::AppState& app,
    const std::vector<MemoryCloudChange>& changes) {
  auto db = co_await app.db->lock();
  if (auto same = still_current(account, session); !same) co_return same;
  co_return apply_memory_changes(*db, changes);
}

std::expected<void, AccountError> still_current(const AccountState& account,
                                                const SessionSnapshot& session) {
  return account.session.check_generation(session.generation);
}

async::Task<std::expected<AccountSettingsSyncStatus, AccountError>> account_settings_sync_backup(
    std::shared_ptr<AccountState> account, std::shared_ptr<state::AppState> app,
    AccountSettingsSyncUserRequest request) {
  std::vector<std::string> all;
  // The full backup is the selected backup run with every defined category id.
  for (const auto& c : sync_categories()) all.emplace_back(c.id);
  auto backup =
      run_backup(std::move(account), std::move(app), std::move(request.user_id), std::move(all));
  co_return co_await std::move(backup);
}

async::Task<std::expected<AccountSettingsSyncStatus, AccountError>>
account_settings_sync_backup_selected(std::shared_ptr<AccountState> account,
                                      std::shared_ptr<state::AppState> app,
                                      AccountSettingsSyncSelectedRequest request) {
  auto backup = run_backup(std::move(account), std::move(app), std::move(request.user_id),
                           std::move(request.category_ids));
  co_return co_await std::move(backup);
}

}  // namespace vv::account
