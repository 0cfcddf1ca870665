// Answers of the account subsystem's commands whose key order is fixed. Plain values; their
// JSON forms are declared once in account_records.cpp. Any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/json/record_fwd.hpp"

namespace vv::account {

// The signed-in account at a glance. The gateway key is passed on, never stored.
struct AccountOverview {
  nlohmann::json user;
  std::optional<double> balance;
  nlohmann::json usage;
  std::optional<std::string> gateway_api_key;
};
VV_JSON_RECORD(AccountOverview);

// An asset fetched into memory and handed on inline.
struct MarketingAssetDataUrl {
  std::string asset_id;
  std::string file_name;
  std::string media_type;
  std::string data_url;
  uint64_t byte_size = 0;
};
VV_JSON_RECORD(MarketingAssetDataUrl);

// An asset written to a file.
struct CachedMarketingAsset {
  std::string asset_id;
  std::string file_name;
  std::string media_type;
  std::string local_path;
  std::string source_url;
  uint64_t byte_size = 0;
};
VV_JSON_RECORD(CachedMarketingAsset);

}  // namespace vv::account
