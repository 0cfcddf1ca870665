// The four exchanges with the maker's account settings store: read the snapshot, read its
// metadata, put a new snapshot, delete it. The store picks the account by the portal session
// cookie; no request names a user id.
//
// Every call goes out under the session a command captured when it began and stores the
// answer's cookies under that generation, so a sign-out or sign-in meanwhile fails the call
// with "账户会话已变更，请重试。" instead of mixing two accounts. No lock is held while a request
// waits; `fetch_sync_status` takes the settings lock only after its answer arrived.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "account/account_error.hpp"
#include "account/account_state.hpp"
#include "account/sync_records.hpp"
#include "async/task.hpp"

namespace vv::state {
struct AppState;
}

namespace vv::account {

inline constexpr std::string_view kSnapshotPath = "/api/tormalind/settings/snapshot";
inline constexpr std::string_view kMetaPath = "/api/tormalind/settings/meta";

[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> sync_get_json(
    AccountState& account, const SessionSnapshot& session, std::string_view path);
// None when the store holds no snapshot.
[[nodiscard]] async::Task<std::expected<std::optional<SettingsSnapshot>, AccountError>>
fetch_snapshot(AccountState& account, const SessionSnapshot& session);
// The metadata, or none when the reply does not decode.
[[nodiscard]] std::optional<SettingsMetadata> metadata_of(const nlohmann::json& reply);
[[nodiscard]] async::Task<std::expected<AccountSettingsSyncStatus, AccountError>> fetch_sync_status(
    AccountState& account, const SessionSnapshot& session, state::AppState& app);
[[nodiscard]] async::Task<std::expected<void, AccountError>> put_snapshot(
    AccountState& account, const SessionSnapshot& session, const SnapshotPutBody& body);
[[nodiscard]] async::Task<std::expected<void, AccountError>> delete_snapshot(
    AccountState& account, const SessionSnapshot& session);

}  // namespace vv::account
