#include "account/account_records.hpp"

#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::account {

// clang-format off
VV_JSON_SCHEMA(AccountOverview, "AccountOverview",
    json::field("user", &AccountOverview::user),
    json::field("balance", &AccountOverview::balance),
    json::field("usage", &AccountOverview::usage),
    json::field("gatewayApiKey", &AccountOverview::gateway_api_key))

VV_JSON_SCHEMA(MarketingAssetDataUrl, "MarketingAssetDataUrl",
    json::field("assetId", &MarketingAssetDataUrl::asset_id),
    json::field("fileName", &MarketingAssetDataUrl::file_name),
    json::field("mediaType", &MarketingAssetDataUrl::media_type),
    json::field("dataUrl", &MarketingAssetDataUrl::data_url),
    json::field("byteSize", &MarketingAssetDataUrl::byte_size))

VV_JSON_SCHEMA(CachedMarketingAsset, "CachedMarketingAsset",
    json::field("assetId", &CachedMarketingAsset::asset_id),
    json::field("fileName", &CachedMarketingAsset::file_name),
    json::field("mediaType", &CachedMarketingAsset::media_type),
    json::field("localPath", &CachedMarketingAsset::local_path),
    json::field("sourceUrl", &CachedMarketingAsset::source_url),
    json::field("byteSize", &CachedMarketingAsset::byte_size))
// clang-format on

}  // namespace vv::account
