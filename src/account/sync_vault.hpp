// The settings backup vault: unlocking it with the portal login password (or making a new one
// when the store holds no snapshot), the sync status, and deleting the cloud snapshot with the
// device's copy of the key. Bodies of asynchronous front-end commands.
//
// The user id names local things only (the device vault key file, the pending vault) and must
// be the signed-in portal account's id; ids that could leave the data folder are refused. A
// freshly unlocked vault waits 300 s in the pending map for the first backup, restore or
// preview, which takes it. The password and every derived key are wiped after use.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/account_error.hpp"
#include "account/account_state.hpp"
#include "account/sync_records.hpp"
#include "async/task.hpp"

namespace vv::state {
struct AppState;
}

namespace vv::account {

inline constexpr std::chrono::seconds kPendingVaultLifetime{300};

// The signed-in portal account's session, once `user_id` is proved to be its id.
[[nodiscard]] async::Task<std::expected<SessionSnapshot, AccountError>> sync_account_session(
    AccountState& account, const std::string& user_id);

// The process-wide pending-vault map, created empty on first use.
PendingVaults& pending_vaults();

// Removes the user's entry, whatever its age; returns it only while it has not expired.
[[nodiscard]] async::Task<std::optional<PendingVault>> take_pending_vault(
    AccountState& account, const std::string& user_id);

[[nodiscard]] async::Task<std::expected<PrepareAccountSettingsSyncResult, AccountError>>
account_settings_sync_prepare(std::shared_ptr<AccountState> account,
                              PrepareAccountSettingsSyncRequest request);
[[nodiscard]] async::Task<std::expected<AccountSettingsSyncStatus, AccountError>>
account_settings_sync_status(std::shared_ptr<AccountState> account,
                             std::shared_ptr<state::AppState> app);
[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> account_settings_sync_delete(
    std::shared_ptr<AccountState> account, AccountSettingsSyncUserRequest request);

}  // namespace vv::account
