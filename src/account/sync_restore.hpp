// Reading the settings backup back: restoring everything or chosen categories, previewing the
// cloud snapshot, and the catalogue of what this computer would back up. Bodies of
// asynchronous front-end commands; none of them writes to the cloud.
//
// A restore applies the cloud's settings (never the local-only keys) to the live record and
// saves it through the settings file's atomic replace, updates the approval switches, then
// applies the memory changes in one transaction: a crash leaves each of the two either as it
// was or restored. The user id must be the signed-in portal account's, and nothing local is
// written once a sign-in or sign-out happened since the command began ("账户会话已变更，请重试。").
// The database lock and the settings lock are taken one at a time, never across a request;
// the settings lock is held from applying the cloud values until the save is done. Preview and
// catalogue show which keys are set, never a value.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "account/account_error.hpp"
#include "account/account_state.hpp"
#include "account/sync_backup.hpp"
#include "account/sync_records.hpp"
#include "async/task.hpp"

namespace vv::state {
struct AppState;
}

namespace vv::account {

[[nodiscard]] async::Task<std::expected<AccountSettingsSyncStatus, AccountError>>
account_settings_sync_restore(std::shared_ptr<AccountState> account,
                              std::shared_ptr<state::AppState> app,
                              AccountSettingsSyncUserRequest request);
[[nodiscard]] async::Task<std::expected<AccountSettingsSyncStatus, AccountError>>
account_settings_sync_restore_selected(std::shared_ptr<AccountState> account,
                                       std::shared_ptr<state::AppState> app,
                                       AccountSettingsSyncSelectedRequest request);
// None when the account has no snapshot.
[[nodiscard]] async::Task<std::expected<std::optional<SettingsSyncPreview>, AccountError>>
account_settings_sync_preview(std::shared_ptr<AccountState> account,
                              AccountSettingsSyncUserRequest request);
[[nodiscard]] async::Task<std::expected<SettingsSyncCatalog, AccountError>>
account_settings_sync_catalog(std::shared_ptr<AccountState> account,
                              std::shared_ptr<state::AppState> app);

}  // namespace vv::account
