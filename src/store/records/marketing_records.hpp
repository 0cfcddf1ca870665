// Argument records of the marketing portal, asset library, creative generation and
// video-cut commands, and the beats-per-minute range of a composed music prompt.
//
// Each argument record is read from one command argument (a parsed value) under the
// common record rules: missing optional keys are absent, keys with a default take it,
// other keys are skipped. Their JSON forms are declared once in marketing_records.cpp.
// The login request carries the account password as typed: nothing here logs a record.
// Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/json/record_fwd.hpp"

namespace vv::store {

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

struct MarketingCreativeMusicPromptRequest {
  std::string business_line;
  std::string brand;
  std::string watch_collection;
  std::optional<std::string> model;
  std::optional<std::string> theme;
  std::optional<std::string> watch_style;
  std::optional<std::string> desired_style;
  std::optional<uint32_t> bpm;
  uint32_t duration = 0;
  std::map<std::string, std::string> details;

  bool operator==(const MarketingCreativeMusicPromptRequest&) const = default;
};
VV_JSON_RECORD(MarketingCreativeMusicPromptRequest);

struct MarketingCreativeReferenceUploadRequest {
  std::string file_name;
  std::string media_type;
  std::string data_base64;  // the image bytes in Base64

  bool operator==(const MarketingCreativeReferenceUploadRequest&) const = default;
};
VV_JSON_RECORD(MarketingCreativeReferenceUploadRequest);

struct VelmoraCutPrepareInput {
  std::string media_dir;
  std::optional<std::string> title;
  std::optional<std::string> requirement;
  std::optional<bool> auto_rotate_landscape;  // absent: the command sends true

  bool operator==(const VelmoraCutPrepareInput&) const = default;
};
VV_JSON_RECORD(VelmoraCutPrepareInput);

struct VelmoraCutContinueInput {
  std::optional<std::string> project_id;
  std::optional<bool> skip_preview;
  std::optional<bool> skip_draft;

  bool operator==(const VelmoraCutContinueInput&) const = default;
};
VV_JSON_RECORD(VelmoraCutContinueInput);

// The beats-per-minute range of a composed music prompt.
struct MelvikBpm {
  uint32_t min = 0;
  uint32_t max = 0;
  uint32_t recommended = 0;

  bool operator==(const MelvikBpm&) const = default;
};
VV_JSON_RECORD(MelvikBpm);

enum class MarketingLoginRequestField { kEmail, kPassword, kSkip };
enum class ReferenceUploadRequestField { kFileName, kMediaType, kDataBase64, kSkip };

// The field a key names; any other text is kSkip.
MarketingLoginRequestField visit_marketing_login_request_field(std::string_view key);
ReferenceUploadRequestField visit_reference_upload_request_field(std::string_view key);

}  // namespace vv::store
