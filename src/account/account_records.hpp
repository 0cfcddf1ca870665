// Answers of the account subsystem's commands whose key order is fixed, and the argument
// records of the marketing portal and asset library commands. Plain values; their JSON forms
// are declared once in account_records.cpp.
//
// Each argument record is read from one command argument (a parsed value) under the common
// record rules: missing optional keys are absent, keys with a default take it, other keys are
// skipped. The login request carries the account password as typed: nothing here logs a
// record. Any thread.
#pragma once

#include <cstdint>
#include <map>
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

struct MarketingLoginRequest {
  std::string email;
  std::string password;  // as typed; passed on to the portal's login only

  bool operator==(const MarketingLoginRequest&) const = default;
};
VV_JSON_RECORD(MarketingLoginRequest);

struct MarketingAssetQuery {
  std::optional<std::string> folder;
  std::optional<std::string> asset_type;
  std::optional<std::string> extension;
  std::optional<std::string> format_group;
  std::optional<std::string> content_class;
  std::optional<bool> include_auxiliary;
  std::optional<std::string> q;  // the search words
  std::optional<std::string> sort;
  std::optional<uint32_t> limit;
  std::optional<uint32_t> offset;

  bool operator==(const MarketingAssetQuery&) const = default;
};
VV_JSON_RECORD(MarketingAssetQuery);

struct MarketingSaveAssetRequest {
  std::string asset_id;
  std::optional<std::string> file_name;
  std::string target_path;

  bool operator==(const MarketingSaveAssetRequest&) const = default;
};
VV_JSON_RECORD(MarketingSaveAssetRequest);

struct MarketingAssetDataUrlRequest {
  std::string asset_id;
  std::optional<std::string> file_name;
  std::optional<uint64_t> max_bytes;

  bool operator==(const MarketingAssetDataUrlRequest&) const = default;
};
VV_JSON_RECORD(MarketingAssetDataUrlRequest);

struct MarketingPrepareAssetRequest {
  std::string asset_id;
  std::optional<std::string> file_name;
  std::optional<std::string> workspace_root;

  bool operator==(const MarketingPrepareAssetRequest&) const = default;
};
VV_JSON_RECORD(MarketingPrepareAssetRequest);

// An allow-listed call to the asset library server.
struct LibraryRequest {
  std::string resource;  // the name of the allowed server operation
  std::optional<std::string> id;
  std::map<std::string, std::string> query;
  std::optional<nlohmann::json> body;

  bool operator==(const LibraryRequest&) const = default;
};
VV_JSON_RECORD(LibraryRequest);

}  // namespace vv::account
