// The portal's catalogue commands: the asset search (with signed preview addresses), its
// summary, folders and formats, the campaign summary and the platform accounts. Bodies of
// asynchronous front-end commands; each answers the portal's JSON or an error text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/account_error.hpp"
#include "account/account_records.hpp"
#include "account/account_state.hpp"
#include "account/portal_client.hpp"
#include "async/task.hpp"

namespace vv::account {

// The search's query pairs in their fixed order, with defaults and bounds.
QueryPairs marketing_asset_query_pairs(const MarketingAssetQuery& query);
QueryPairs campaign_summary_query_pairs(std::optional<uint32_t> minutes,
                                        const std::optional<std::string>& platform);

[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> marketing_assets(
    std::shared_ptr<AccountState> account, MarketingAssetQuery query);
[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> marketing_asset_summary(
    std::shared_ptr<AccountState> account);
[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> marketing_asset_folders(
    std::shared_ptr<AccountState> account);
[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> marketing_asset_formats(
    std::shared_ptr<AccountState> account);
[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> marketing_campaign_summary(
    std::shared_ptr<AccountState> account, std::optional<uint32_t> minutes,
    std::optional<std::string> platform);
[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> marketing_douyin_accounts(
    std::shared_ptr<AccountState> account);

}  // namespace vv::account
