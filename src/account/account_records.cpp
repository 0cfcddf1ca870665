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

VV_JSON_SCHEMA(MarketingLoginRequest, "MarketingLoginRequest",
    json::field("email", &MarketingLoginRequest::email),
    json::field("password", &MarketingLoginRequest::password))

VV_JSON_SCHEMA(MarketingAssetQuery, "MarketingAssetQuery",
    json::field("folder", &MarketingAssetQuery::folder),
    json::field("assetType", &MarketingAssetQuery::asset_type),
    json::field("extension", &MarketingAssetQuery::extension),
    json::field("formatGroup", &MarketingAssetQuery::format_group),
    json::field("contentClass", &MarketingAssetQuery::content_class),
    json::field("includeAuxiliary", &MarketingAssetQuery::include_auxiliary),
    json::field("q", &MarketingAssetQuery::q),
    json::field("sort", &MarketingAssetQuery::sort),
    json::field("limit", &MarketingAssetQuery::limit),
    json::field("offset", &MarketingAssetQuery::offset))

VV_JSON_SCHEMA(MarketingSaveAssetRequest, "MarketingSaveAssetRequest",
    json::field("assetId", &MarketingSaveAssetRequest::asset_id),
    json::field("fileName", &MarketingSaveAssetRequest::file_name),
    json::field("targetPath", &MarketingSaveAssetRequest::target_path))

VV_JSON_SCHEMA(MarketingAssetDataUrlRequest, "MarketingAssetDataUrlRequest",
    json::field("assetId", &MarketingAssetDataUrlRequest::asset_id),
    json::field("fileName", &MarketingAssetDataUrlRequest::file_name),
    json::field("maxBytes", &MarketingAssetDataUrlRequest::max_bytes))

VV_JSON_SCHEMA(MarketingPrepareAssetRequest, "MarketingPrepareAssetRequest",
    json::field("assetId", &MarketingPrepareAssetRequest::asset_id),
    json::field("fileName", &MarketingPrepareAssetRequest::file_name),
    json::field("workspaceRoot", &MarketingPrepareAssetRequest::workspace_root))

VV_JSON_SCHEMA(LibraryRequest, "LibraryRequest",
    json::field("resource", &LibraryRequest::resource),
    json::field("id", &LibraryRequest::id),
    json::field("query", &LibraryRequest::query, json::kDefault),
    json::field("body", &LibraryRequest::body))
// clang-format on

}  // namespace vv::account
