// The asset retrieval commands: an asset inline as a data URL, saved to a file the user chose,
// or copied into the workspace for a chat. Bodies of asynchronous front-end commands.
#pragma once

#include <expected>
#include <memory>

#include "account/account_error.hpp"
#include "account/account_records.hpp"
#include "account/account_state.hpp"
#include "async/task.hpp"

namespace vv::account {

// The inline limit: `maxBytes` clamped to 128 KiB..40 MiB, by default 12 MiB.
uint64_t inline_preview_limit(std::optional<uint64_t> max_bytes);

[[nodiscard]] async::Task<std::expected<MarketingAssetDataUrl, AccountError>>
marketing_asset_data_url(std::shared_ptr<AccountState> account,
                         MarketingAssetDataUrlRequest request);
// Writes only to the absolute path given, through a temporary sibling that is renamed over
// it: a link at the final component is replaced, never followed. The path is checked before
// anything is downloaded.
[[nodiscard]] async::Task<std::expected<CachedMarketingAsset, AccountError>> marketing_save_asset(
    std::shared_ptr<AccountState> account, MarketingSaveAssetRequest request);
[[nodiscard]] async::Task<std::expected<CachedMarketingAsset, AccountError>>
marketing_prepare_asset_for_chat(std::shared_ptr<AccountState> account,
                                 MarketingPrepareAssetRequest request);

}  // namespace vv::account
