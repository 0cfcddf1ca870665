/*
 * Builds portal query strings from command arguments and runs the catalogue reads through
 * marketing_api_get_json. Only the asset search makes a second call, for a transfer authorization,
 * and uses it to rewrite each asset's preview address. The other commands pass the portal's answer
 * through unchanged.
 */
#include "account/catalogue_commands.hpp"

#include <algorithm>

#include "account/transfer.hpp"

namespace vv::account {
namespace {

// Missing values and values is_blank accepts add no pair, so the portal never receives an empty
// filter.
void add_text(QueryPairs& pairs, const char* key, const std::optional<std::string>& value) {
  if (value && !is_blank(*value)) pairs.emplace_back(key, *value);
}

// Every "previewUrl" of the answer's "assets" becomes the signed file address, or "".
void sign_previews(nlohmann::json& answer,
                   const std::expected<nlohmann::json, AccountError>& authorization) {
  // A failed authorization does not fail the search. Every object asset then gets an empty
  // previewUrl, and so does an asset without a string id or one whose address cannot be built.
  if (!answer.is_object()) return;
  auto assets = answer.find("assets");
  if (assets == answer.end() || !assets->is_array()) return;
  for (auto& element : *assets) {
    if (!element.is_object()) continue;  // left as it came
    std::string url;
    auto id = element.find("id");
    if (authorization && id != element.end() && id->is_string()) {
      if (auto built = build_marketing_transfer_url(*authorization, id->get<std::string>())) {
        url = std::move(*built);
      }
    }
    element["previewUrl"] = url;
  }
}

}  // namespace

QueryPairs marketing_asset_query_pairs(const MarketingAssetQuery& q) {
  QueryPairs pairs;
  add_text(pairs, "folder", q.folder);
  add_text(pairs, "type", q.asset_type);
  add_text(pairs, "extension", q.extension);
  add_text(pairs, "formatGroup", q.format_group);
  add_text(pairs, "contentClass", q.content_class);
  // includeAuxiliary, limit and offset are always sent. An absent flag is "false". limit defaults
  // to 36 and is capped at 120, so 500 gives "120" and 0 stays "0". offset defaults to 0.
  pairs.emplace_back("includeAuxiliary", q.include_auxiliary.value_or(false) ? "true" : "false");
  add_text(pairs, "q", q.q);
  add_text(pairs, "sort", q.sort);
  pairs.emplace_back("limit", std::to_string(q.limit ? std::min<uint32_t>(*q.limit, 120) : 36));
  pairs.emplace_back("offset", std::to_string(q.offset.value_or(0)));
  return pairs;
}

QueryPairs campaign_summary_query_pairs(std::optional<uint32_t> minutes,
                                        const std::optional<std::string>& platform) {
  QueryPairs pairs;
  // An absent window is 1440 minutes; other values are clamped to 10 through 10080, so 5 gives
  // "10" and 20000 gives "10080".
  pairs.emplace_back("minutes",
                     std::to_string(minutes ? std::clamp<uint32_t>(*minutes, 10, 10080) : 1440));
  add_text(pairs, "platform", platform);
  return pairs;
}

async::Task<std::expected<nlohmann::json, AccountError>> marketing_assets(
    std::shared_ptr<AccountState> account, MarketingAssetQuery query) {
  auto answer =
      co_await marketing_api_get_json(*account, "/api/assets", marketing_asset_query_pairs(query));
  // A failed search returns its error without asking for a transfer authorization.
  if (!answer) co_return answer;
  auto authorization = co_await request_marketing_transfer_authorization(*account);
  sign_previews(*answer, authorization);
  co_return answer;
}

async::Task<std::expected<nlohmann::json, AccountError>> marketing_asset_summary(
    std::shared_ptr<AccountState> account) {
  // These reads send no query pairs.
  QueryPairs none;
  co_return co_await marketing_api_get_json(*account, "/api/assets/summary", std::move(none));
}

async::Task<std::expected<nlohmann::json, AccountError>> marketing_asset_folders(
    std::shared_ptr<AccountState> account) {
  QueryPairs none;
  co_return co_await marketing_api_get_json(*account, "/api/assets/folders", std::move(none));
}

async::Task<std::expected<nlohmann::json, AccountError>> marketing_asset_formats(
    std::shared_ptr<AccountState> account) {
  QueryPairs none;
  co_return co_await marketing_api_get_json(*account, "/api/assets/formats", std::move(none));
}

async::Task<std::expected<nlohmann::json, AccountError>> marketing_campaign_summary(
    std::shared_ptr<AccountState> account, std::optional<uint32_t> minutes,
    std::optional<std::string> platform) {
  co_return co_await marketing_api_get_json(*account, "/api/campaign/summary",
                                            campaign_summary_query_pairs(minutes, platform));
}

async::Task<std::expected<nlohmann::json, AccountError>> marketing_douyin_accounts(
    std::shared_ptr<AccountState> account) {
  QueryPairs none;
  co_return co_await marketing_api_get_json(*account, "/api/douyin/accounts", std::move(none));
}

}  // namespace vv::account
