// The asset store's transfer origin: the authorization the portal hands out, the signed file
// address of an asset, the download of one asset (into memory or a file, as it arrives, never
// more than a limit), the cleaning of file names and the copy of an asset into a workspace's
// "marketing-assets" folder.
//
// The download uses its own request settings ("Velmora-Vido/1.0.9 Marketing", 15 s to connect,
// 600 s in all, no cookie: the read ticket is the only credential). Callable from any runtime
// task; file work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_error.hpp"
#include "account/account_records.hpp"
#include "account/account_state.hpp"
#include "async/task.hpp"

namespace vv::platform {
class AtomicFileWriter;
}

namespace vv::account {

// The largest asset written to disk: the largest file the asset store takes.
inline constexpr std::uint64_t kMarketingAssetMaxBytes = 8'589'934'592;

struct DownloadedMarketingAsset {
  std::string file_name;
  std::string media_type;
  std::string source_url;  // with its ticket: never logged
  std::uint64_t byte_size = 0;
};

// Where the asset's bytes go. `write` takes each piece of a 2xx body as it arrives, on the
// HTTP client's blocking thread; an error text it answers ends the download with that text.
// A body longer than `max_bytes` ends it with `too_large` (given the size as far as known).
struct AssetSink {
  std::function<std::optional<std::string>(std::string_view piece)> write;
  std::uint64_t max_bytes = kMarketingAssetMaxBytes;
  std::function<std::string(std::uint64_t size)> too_large;
};

[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>>
request_marketing_transfer_authorization(AccountState& account);
[[nodiscard]] std::expected<std::string, AccountError> build_marketing_transfer_url(
    const nlohmann::json& authorization, std::string_view asset_id);
[[nodiscard]] async::Task<std::expected<DownloadedMarketingAsset, AccountError>>
download_marketing_asset(AccountState& account, std::string asset_id,
                         std::optional<std::string> file_name, AssetSink sink);
// "Marketing asset download exceeds " + kMarketingAssetMaxBytes + " bytes".
std::string marketing_asset_too_large_text();
// A sink that streams the asset into `file`; a failed write ends the download with
// `failure_prefix` + the write's error.
AssetSink file_asset_sink(std::shared_ptr<platform::AtomicFileWriter> file,
                          std::string failure_prefix);
// The asset into the "marketing-assets" folder of the workspace root (or of the profile's
// "velmora" folder) under its cleaned file name, written through a temporary file as it arrives.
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

}  // namespace vv::account
