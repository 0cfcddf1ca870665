// The portal account commands: sign-in, the signed-in account, sign-out and the account
// overview (user, gateway balance, usage and key). Bodies of asynchronous front-end commands;
// each answers the portal's JSON (or its own record) or an error text.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>

#include "account/account_error.hpp"
#include "account/account_records.hpp"
#include "account/account_state.hpp"
#include "async/task.hpp"

namespace vv::account {

// A new session generation first; the answer's cookies become the session, also on a refusal.
[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> marketing_login(
    std::shared_ptr<AccountState> account, MarketingLoginRequest request);
// Ends the local session first and unconditionally; a portal that cannot be reached gives the
// local-only result.
[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> marketing_logout(
    std::shared_ptr<AccountState> account);
[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> marketing_me(
    std::shared_ptr<AccountState> account);
// A 401 or 403 of "/api/auth/me" expires the session.
[[nodiscard]] async::Task<std::expected<AccountOverview, AccountError>> marketing_account_overview(
    std::shared_ptr<AccountState> account);

}  // namespace vv::account
