/*
 * Carries out the read side of the settings backup. Each command opens a checked account session,
 * fetches the encrypted snapshot, opens its payload with a vault key, and then either applies it
 * or summarises it. run_restore serves both the full and the selected restore, which differ only
 * in the category list and in whether memories come along. The catalogue never fetches a snapshot
 * and builds its summaries from the local settings and database instead.
 */
#include "account/sync_restore.hpp"

#include "account/sync_memory.hpp"
#include "account/sync_payload.hpp"
#include "account/sync_transport.hpp"
#include "account/sync_vault.hpp"
#include "settings/settings_file.hpp"
#include "state/app_state.hpp"
#include "util/json/record.hpp"

namespace vv::account {

// clang-format off
VV_JSON_SCHEMA(SettingsSyncPreview, "SettingsSyncPreview",
    json::field("snapshot", &SettingsSyncPreview::snapshot),
    json::field("categories", &SettingsSyncPreview::categories))

VV_JSON_SCHEMA(SettingsSyncCatalog, "SettingsSyncCatalog",
    json::field("categories", &SettingsSyncCatalog::categories),
    json::field("localOnlyItems", &SettingsSyncCatalog::local_only_items),
    json::field("snapshot", &SettingsSyncCatalog::snapshot))
// clang-format on

namespace {

// Error text used when the snapshot answer is null; only run_restore uses it, while the preview
// answers none for the same case.
constexpr std::string_view kNothingToRestore = "账号下没有可恢复的个人设置";

// The snapshot's payload, opened with the pending vault's key or the device's vault key.
async::Task<std::expected<CloudSettingsPayload, AccountError>> open_cloud_payload(
    AccountState& account, const std::string& user_id, const SettingsSnapshot& snapshot) {
  // A pending vault from a fresh prepare takes precedence; otherwise the key stored for this user
  // under the data directory is loaded, and a failure there ends the call before the blob is
  // touched.
  auto pending = co_await take_pending_vault(account, user_id);
  std::expected<SyncKey, AccountError> key =
      pending ? std::expected<SyncKey, AccountError>(pending->data_key)
              : load_vault_key(account.data_dir(), user_id);
  if (!key) co_return std::unexpected(std::move(key.error()));
  co_return open_payload_blob(*key, snapshot.envelope.payload);
}

// `categories` none: everything the payload holds, memories included.
async::Task<std::expected<AccountSettingsSyncStatus, AccountError>> run_restore(
    std::shared_ptr<AccountState> account, std::shared_ptr<state::AppState> app,
    std::string user_id, std::optional<std::vector<const SyncCategoryDef*>> categories,
    bool with_memory) {
  auto session = co_await sync_account_session(*account, user_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto snapshot = co_await fetch_snapshot(*account, *session);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  // A reply that decoded to no snapshot is an error here, unlike in the preview, because there is
  // nothing to apply.
  if (!*snapshot) co_return std::unexpected(account_error(std::string(kNothingToRestore)));
  auto payload = co_await open_cloud_payload(*account, user_id, **snapshot);
  if (!payload) co_return std::unexpected(std::move(payload.error()));

  // Binding runs before anything local is written, so its failure returns with the settings and
  // memories untouched.
  if (with_memory) {
    auto bound = co_await bind_memories_while_current(*account, *session, *app, user_id);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
  }

  {
    auto settings = co_await app->settings->lock();
    // Checked again once the lock is held: a sign-in or sign-out while waiting for the lock stops
    // the restore before the patch is built or applied.
    if (auto same = still_current(*account, *session); !same)
      co_return std::unexpected(same.error());
    const nlohmann::json patch = collect_category_settings(*payload, categories);
    auto applied = apply_cloud_settings(*settings, patch);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    // The file is replaced atomically: a crash leaves the old or the restored settings.
    auto saved = settings::save_settings_file(*settings, settings::SaveReason::kUserRequest);
    if (!saved) co_return std::unexpected(account_error(saved.error().text()));
    // The approval switches are refreshed only when the app has them, from the two confirm flags
    // just restored, while the settings lock still guards those values.
    if (app->approval_flags) {
      state::sync_approval_flags(*app->approval_flags, settings->confirm_shell_commands,
                                 settings->confirm_file_writes);
    }
  }

  // Memory changes follow once the settings lock is released, so their failure returns an error
  // with the restored settings already saved.
  if (with_memory) {
    auto applied =
        co_await apply_memories_while_current(*account, *session, *app, payload->memory_changes);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
  }
  // The answer reflects the state after the restore: the cloud metadata and whether the settings
  // now hold a configured API key.
  co_return co_await fetch_sync_status(*account, *session, *app);
}

}  // namespace

async::Task<std::expected<AccountSettingsSyncStatus, AccountError>> account_settings_sync_restore(
    std::shared_ptr<AccountState> account, std::shared_ptr<state::AppState> app,
    AccountSettingsSyncUserRequest request) {
  // No category list and memories included: the whole payload is restored.
  auto restore = run_restore(std::move(account), std::move(app), std::move(request.user_id),
                             std::nullopt, true);
  co_return co_await std::move(restore);
}

async::Task<std::expected<AccountSettingsSyncStatus, AccountError>>
account_settings_sync_restore_selected(std::shared_ptr<AccountState> account,
                                       std::shared_ptr<state::AppState> app,
                                       AccountSettingsSyncSelectedRequest request) {
  // Category ids are resolved before any request, so a resolve error returns without contacting
  // the store; memories come along only when selects_memory finds them among the ids.
  auto categories = resolve_sync_categories(request.category_ids);
  if (!categories) co_return std::unexpected(std::move(categories.error()));
  const bool with_memory = selects_memory(request.category_ids);
  auto restore = run_restore(std::move(account), std::move(app), std::move(request.user_id),
                             std::move(*categories), with_memory);
  co_return co_await std::move(restore);
}

async::Task<std::expected<std::optional<SettingsSyncPreview>, AccountError>>
account_settings_sync_preview(std::shared_ptr<AccountState> account,
                              AccountSettingsSyncUserRequest request) {
  auto session = co_await sync_account_session(*account, request.user_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto snapshot = co_await fetch_snapshot(*account, *session);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  // No snapshot needs no vault: the pending one stays for the first backup.
  if (!*snapshot) co_return std::optional<SettingsSyncPreview>();
  auto payload = co_await open_cloud_payload(*account, request.user_id, **snapshot);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  co_return std::optional<SettingsSyncPreview>(
      SettingsSyncPreview{(*snapshot)->metadata(), build_sync_category_summaries(*payload)});
}

async::Task<std::expected<SettingsSyncCatalog, AccountError>> account_settings_sync_catalog(
    std::shared_ptr<AccountState> account, std::shared_ptr<state::AppState> app) {
  // Uses the plain session rather than sync_account_session, so no user id is checked; the meta
  // reply only feeds the snapshot field.
  auto session = co_await account->session.ensure();
  auto reply = co_await sync_get_json(*account, session, kMetaPath);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  // fresh_cloud_payload supplies the version and defaults; categories and memory changes are then
  // replaced from local state, each read under its own lock released before the next is taken.
  CloudSettingsPayload local = fresh_cloud_payload();
  {
    auto settings = co_await app->settings->lock();
    local.categories = group_settings_by_category(settings_to_cloud_json(*settings));
  }
  {
    auto db = co_await app->db->lock();
    auto changes = collect_local_memory_changes(*db);
    if (!changes) co_return std::unexpected(std::move(changes.error()));
    local.memory_changes = std::move(*changes);
  }
  SettingsSyncCatalog catalog{.categories = build_sync_category_summaries(local),
                              .local_only_items = {},
                              .snapshot = metadata_of(*reply)};
  for (std::string_view item : local_only_items()) catalog.local_only_items.emplace_back(item);
  co_return catalog;
}

}  // namespace vv::account
