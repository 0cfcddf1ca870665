// The settings backup commands: the whole backup and the backup of chosen categories. Bodies
// of asynchronous front-end commands.
//
// A backup reads the cloud snapshot, replaces the chosen categories with this computer's
// settings (never the local-only keys), merges the memory changes, seals the payload with the
// vault's data key and puts it back on the revision it read, so a write from another device
// in between is refused with the conflict text instead of lost. The vault is the pending one
// a fresh prepare left, else the snapshot's own with the device vault key file.
//
// The user id must be the signed-in portal account's; every request goes out under the
// session proved at the start, and the local writes (the memory binding, the applied
// memories) and the put are made only while that session is still current, so a sign-in or
// sign-out meanwhile ends the command with "账户会话已变更，请重试。". The database lock and the
// settings lock are taken one at a time, for one step each, never across a request. The
// payload plaintext is wiped once sealed.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "account/account_error.hpp"
#include "account/account_state.hpp"
#include "account/sync_payload.hpp"
#include "account/sync_records.hpp"
#include "async/task.hpp"

namespace vv::state {
struct AppState;
}

namespace vv::account {

inline constexpr std::string_view kDesktopDeviceName = "Tormalind desktop";

// The payload sealed in `blob`: opened with the data key, decoded and brought to version 2.
[[nodiscard]] std::expected<CloudSettingsPayload, AccountError> open_payload_blob(
    const SyncKey& data_key, const CipherBlob& blob);

// Fails with the session text when a sign-in or sign-out happened since `session` was taken.
[[nodiscard]] std::expected<void, AccountError> still_current(const AccountState& account,
                                                              const SessionSnapshot& session);

// The memory binding, and a change list applied, each under the database lock and only while
// the proved session is still current.
[[nodiscard]] async::Task<std::expected<void, AccountError>> bind_memories_while_current(
    AccountState& account, const SessionSnapshot& session, state::AppState& app,
    const std::string& user_id);
[[nodiscard]] async::Task<std::expected<void, AccountError>> apply_memories_while_current(
    AccountState& account, const SessionSnapshot& session, state::AppState& app,
    const std::vector<MemoryCloudChange>& changes);

[[nodiscard]] async::Task<std::expected<AccountSettingsSyncStatus, AccountError>>
account_settings_sync_backup(std::shared_ptr<AccountState> account,
                             std::shared_ptr<state::AppState> app,
                             AccountSettingsSyncUserRequest request);
[[nodiscard]] async::Task<std::expected<AccountSettingsSyncStatus, AccountError>>
account_settings_sync_backup_selected(std::shared_ptr<AccountState> account,
                                      std::shared_ptr<state::AppState> app,
                                      AccountSettingsSyncSelectedRequest request);

}  // namespace vv::account
