// Front-end commands of the account, marketing and asset library subsystem.
#include "account/account_commands.hpp"
#include "account/catalogue_commands.hpp"
#include "account/library_commands.hpp"
#include "account/retrieval_commands.hpp"
#include "account/single_upload.hpp"
#include "account/sync_backup.hpp"
#include "account/sync_restore.hpp"
#include "account/sync_vault.hpp"
#include "account/upload_commands.hpp"
#include "commands/register/registrations.hpp"
#include "state/app_state.hpp"

namespace vv::commands {

// Adds one row per account, marketing and asset library command. In each r.add, the first four
// values are the call mode, command name, owner and handler. Its sources follow: state<T>(label)
// for a shared service object, and arg<T>(key) for a key of the call's JSON object, whose type the
// command reference prints. Keys of std::optional type are the ones a call may leave out.
void register_account_commands(CommandRegistry& r) {
  using account::AccountState;
  // Every row here shares one owner, so all of them land in a single section of the reference.
  constexpr Owner kOwner = Owner::kAccount;
  // Status and catalog read the app state as well as the account state and take no keys; prepare,
  // preview and delete take only a request record.
  r.add(kAsync, "account_settings_sync_status", kOwner, account::account_settings_sync_status,
        state<AccountState>("state"), state<state::AppState>("app"));
  r.add(kAsync, "account_settings_sync_prepare", kOwner, account::account_settings_sync_prepare,
        state<AccountState>("state"), arg<account::PrepareAccountSettingsSyncRequest>("request"));
  r.add(kAsync, "account_settings_sync_catalog", kOwner, account::account_settings_sync_catalog,
        state<AccountState>("state"), state<state::AppState>("app"));
  r.add(kAsync, "account_settings_sync_preview", kOwner, account::account_settings_sync_preview,
        state<AccountState>("state"), arg<account::AccountSettingsSyncUserRequest>("request"));
  r.add(kAsync, "account_settings_sync_backup", kOwner, account::account_settings_sync_backup,
        state<AccountState>("state"), state<state::AppState>("app"),
        arg<account::AccountSettingsSyncUserRequest>("request"));
  // The selected variants of backup and restore take a different request record from the plain
  // ones.
  r.add(kAsync, "account_settings_sync_backup_selected", kOwner,
        account::account_settings_sync_backup_selected, state<AccountState>("state"),
        state<state::AppState>("app"), arg<account::AccountSettingsSyncSelectedRequest>("request"));
  r.add(kAsync, "account_settings_sync_restore", kOwner, account::account_settings_sync_restore,
        state<AccountState>("state"), state<state::AppState>("app"),
        arg<account::AccountSettingsSyncUserRequest>("request"));
  r.add(kAsync, "account_settings_sync_restore_selected", kOwner,
        account::account_settings_sync_restore_selected, state<AccountState>("state"),
        state<state::AppState>("app"), arg<account::AccountSettingsSyncSelectedRequest>("request"));
  r.add(kAsync, "account_settings_sync_delete", kOwner, account::account_settings_sync_delete,
        state<AccountState>("state"), arg<account::AccountSettingsSyncUserRequest>("request"));
  // Logout and me take nothing from the caller, only the account state.
  r.add(kAsync, "marketing_login", kOwner, account::marketing_login, state<AccountState>("state"),
        arg<account::MarketingLoginRequest>("request"));
  r.add(kAsync, "marketing_logout", kOwner, account::marketing_logout,
        state<AccountState>("state"));
  r.add(kAsync, "marketing_me", kOwner, account::marketing_me, state<AccountState>("state"));
  r.add(kAsync, "watch_library_request", kOwner, account::watch_library_request,
        state<AccountState>("state"), arg<account::LibraryRequest>("request"));
  // assetId is an unsigned 64-bit integer; kind is free text here, with no one_of list limiting
  // it.
  r.add(kAsync, "watch_library_media", kOwner, account::watch_library_media,
        state<AccountState>("state"), arg<uint64_t>("assetId"), arg<std::string>("kind"));
  r.add(kAsync, "watch_library_image_query", kOwner, account::watch_library_image_query,
        state<AccountState>("state"), arg<std::string>("filePath"));
  r.add(kAsync, "watch_library_uploads", kOwner, account::watch_library_uploads,
        state<AccountState>("state"));
  r.add(kAsync, "watch_library_upload_start", kOwner, account::watch_library_upload_start,
        state<AccountState>("state"), arg<std::vector<std::string>>("filePaths"),
        arg<std::string>("folder"));
  // Same keys and types as watch_library_upload_start, bound to a different handler.
  r.add(kAsync, "marketing_resumable_upload_start", kOwner,
        account::marketing_resumable_upload_start, state<AccountState>("state"),
        arg<std::vector<std::string>>("filePaths"), arg<std::string>("folder"));
  r.add(kAsync, "watch_library_upload_action", kOwner, account::watch_library_upload_action,
        state<AccountState>("state"), arg<std::string>("taskId"), arg<std::string>("action"));
  // The only library row that also reads the app state; workspaceRoot may be left out.
  r.add(kAsync, "watch_library_prepare_asset", kOwner, account::watch_library_prepare_asset,
        state<AccountState>("state"), state<state::AppState>("app"), arg<uint64_t>("assetId"),
        arg<std::optional<std::string>>("workspaceRoot"));
  // These four overview and listing rows need only the account state.
  r.add(kAsync, "marketing_account_overview", kOwner, account::marketing_account_overview,
        state<AccountState>("state"));
  r.add(kAsync, "marketing_asset_summary", kOwner, account::marketing_asset_summary,
        state<AccountState>("state"));
  r.add(kAsync, "marketing_asset_folders", kOwner, account::marketing_asset_folders,
        state<AccountState>("state"));
  r.add(kAsync, "marketing_asset_formats", kOwner, account::marketing_asset_formats,
        state<AccountState>("state"));
  // The query record carries the filters; none of them are separate keys.
  r.add(kAsync, "marketing_assets", kOwner, account::marketing_assets, state<AccountState>("state"),
        arg<account::MarketingAssetQuery>("query"));
  // Unlike the two upload-start rows, folder is optional here.
  r.add(kAsync, "marketing_upload_assets", kOwner, account::marketing_upload_assets,
        state<AccountState>("state"), arg<std::vector<std::string>>("filePaths"),
        arg<std::optional<std::string>>("folder"));
  // Both keys are optional, and the reference example calls this with minutes 60 alone; minutes
  // must fit in 32 unsigned bits.
  r.add(kAsync, "marketing_campaign_summary", kOwner, account::marketing_campaign_summary,
        state<AccountState>("state"), arg<std::optional<uint32_t>>("minutes"),
        arg<std::optional<std::string>>("platform"));
  r.add(kAsync, "marketing_douyin_accounts", kOwner, account::marketing_douyin_accounts,
        state<AccountState>("state"));
  // These three each pass one request record, whose fields the Records section lists.
  r.add(kAsync, "marketing_asset_data_url", kOwner, account::marketing_asset_data_url,
        state<AccountState>("state"), arg<account::MarketingAssetDataUrlRequest>("request"));
  r.add(kAsync, "marketing_save_asset", kOwner, account::marketing_save_asset,
        state<AccountState>("state"), arg<account::MarketingSaveAssetRequest>("request"));
  r.add(kAsync, "marketing_prepare_asset_for_chat", kOwner,
        account::marketing_prepare_asset_for_chat, state<AccountState>("state"),
        arg<account::MarketingPrepareAssetRequest>("request"));
}

}  // namespace vv::commands
