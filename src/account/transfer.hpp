// The asset store's transfer origin: the authorization the portal hands out, the signed file
// address of an asset, the download of one asset into memory, the cleaning of file names and
// the copy of an asset into a workspace's "marketing-assets" folder.
//
// The download uses its own request settings ("Velmora-Vido/1.0.9 Marketing", 15 s to connect,
// 600 s in all, no cookie: the read ticket is the only credential). Callable from any runtime
// task; file work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_error.hpp"
#include "account/account_records.hpp"
#include "account/account_state.hpp"
#include "async/task.hpp"

namespace vv::account {

struct DownloadedMarketingAsset {
  std::string file_name;
  std::string media_type;
  std::string source_url;  // with its ticket: never logged
  std::string bytes;
};

[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>>
request_marketing_transfer_authorization(AccountState& account);
[[nodiscard]] std::expected<std::string, AccountError> build_marketing_transfer_url(
    const nlohmann::json& authorization, std::string_view asset_id);
[[nodiscard]] async::Task<std::expected<DownloadedMarketingAsset, AccountError>>
download_marketing_asset(AccountState& account, std::string asset_id,
                         std::optional<std::string> file_name);
[[nodiscard]] async::Task<std::expected<CachedMarketingAsset, AccountError>> cache_marketing_asset(
    AccountState& account, std::string asset_id, std::optional<std::string> file_name,
    std::optional<std::string> workspace_root);

// Trims, replaces \ / : * ? " < > | by "_", drops control characters, and gives
// "marketing-asset" for "", "." and "..".
std::string sanitize_asset_file_name(std::string_view name);
// The media type the extension of a cleaned name suggests.
std::string media_type_for_name(std::string_view name);
// The file name of a Content-Disposition value ("filename*=UTF-8''" or "filename=").
std::optional<std::string> content_disposition_file_name(std::string_view value);
// Percent-encodes everything but ASCII letters, digits and - . _ ~.
std::string percent_encode_path_segment(std::string_view text);

}  // namespace vv::account
