// The single-shot upload of one to eight small files (25 MiB each at most) to the asset
// store's media server, in one multipart request authorised by the portal's upload ticket,
// and the check that a transfer origin is that media server.
#pragma once

#include <boost/url/url.hpp>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_error.hpp"
#include "account/account_state.hpp"
#include "async/task.hpp"

namespace vv::account {

inline constexpr uint64_t kSingleUploadMaxBytes = 26214400;

// https, exactly the media server host, an explicit port 8443, no user information, path "/",
// no query, no fragment; else "素材直连地址不受信任" ("素材直连地址无效" when it does not parse).
[[nodiscard]] std::expected<boost::urls::url, AccountError> validate_direct_upload_origin(
    std::string_view origin);

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string data;
  std::optional<std::string> content_type;
};
// The body and its Content-Type value (with a fresh random boundary).
std::pair<std::string, std::string> multipart_form(const std::vector<MultipartPart>& parts);

[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> marketing_upload_assets(
    std::shared_ptr<AccountState> account, std::vector<std::string> file_paths,
    std::optional<std::string> folder);

}  // namespace vv::account
