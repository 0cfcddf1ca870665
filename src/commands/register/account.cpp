// Front-end commands of the account, marketing and asset library subsystem.
//
// A `pending` row answers NOT_IMPLEMENTED until its body is built; building one replaces the
// row with `add`, the body and its typed parameters.
#include "commands/register/registrations.hpp"

namespace vv::commands {

void register_account_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kAccount;
  r.pending(kAsync, "account_settings_sync_status", kOwner);
  r.pending(kAsync, "account_settings_sync_prepare", kOwner);
  r.pending(kAsync, "account_settings_sync_catalog", kOwner);
  r.pending(kAsync, "account_settings_sync_preview", kOwner);
  r.pending(kAsync, "account_settings_sync_backup", kOwner);
  r.pending(kAsync, "account_settings_sync_backup_selected", kOwner);
  r.pending(kAsync, "account_settings_sync_restore", kOwner);
  r.pending(kAsync, "account_settings_sync_restore_selected", kOwner);
  r.pending(kAsync, "account_settings_sync_delete", kOwner);
  r.pending(kAsync, "marketing_login", kOwner);
  r.pending(kAsync, "marketing_logout", kOwner);
  r.pending(kAsync, "marketing_me", kOwner);
  r.pending(kAsync, "watch_library_request", kOwner);
  r.pending(kAsync, "watch_library_media", kOwner);
  r.pending(kAsync, "watch_library_image_query", kOwner);
  r.pending(kAsync, "watch_library_uploads", kOwner);
  r.pending(kAsync, "watch_library_upload_start", kOwner);
  r.pending(kAsync, "marketing_resumable_upload_start", kOwner);
  r.pending(kAsync, "watch_library_upload_action", kOwner);
  r.pending(kAsync, "watch_library_prepare_asset", kOwner);
  r.pending(kAsync, "marketing_account_overview", kOwner);
  r.pending(kAsync, "marketing_asset_summary", kOwner);
  r.pending(kAsync, "marketing_asset_folders", kOwner);
  r.pending(kAsync, "marketing_asset_formats", kOwner);
  r.pending(kAsync, "marketing_assets", kOwner);
  r.pending(kAsync, "marketing_upload_assets", kOwner);
  r.pending(kAsync, "marketing_campaign_summary", kOwner);
  r.pending(kAsync, "marketing_douyin_accounts", kOwner);
  r.pending(kAsync, "marketing_asset_data_url", kOwner);
  r.pending(kAsync, "marketing_save_asset", kOwner);
  r.pending(kAsync, "marketing_prepare_asset_for_chat", kOwner);
}

}  // namespace vv::commands
