/*
 * Binds each marketing, asset library, creative and video-cut argument record to its JSON keys.
 * The keys are camelCase while the members are snake_case, so a front-end key such as "assetId"
 * fills asset_id. Only LibraryRequest::query and MarketingCreativeMusicPromptRequest::details are
 * marked kDefault, so only those two maps read as their default when the key is missing. The two
 * visitor functions at the end look a key up in a schema declared here and turn its position into
 * a field enum. That ties each enum's order to the field order of its schema.
 */
#include "store/records/marketing_records.hpp"

#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::store {

// clang-format off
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

VV_JSON_SCHEMA(MarketingCreativeMusicPromptRequest, "MarketingCreativeMusicPromptRequest",
    json::field("businessLine", &MarketingCreativeMusicPromptRequest::business_line),
    json::field("brand", &MarketingCreativeMusicPromptRequest::brand),
    json::field("watchCollection", &MarketingCreativeMusicPromptRequest::watch_collection),
    json::field("model", &MarketingCreativeMusicPromptRequest::model),
    json::field("theme", &MarketingCreativeMusicPromptRequest::theme),
    json::field("watchStyle", &MarketingCreativeMusicPromptRequest::watch_style),
    json::field("desiredStyle", &MarketingCreativeMusicPromptRequest::desired_style),
    json::field("bpm", &MarketingCreativeMusicPromptRequest::bpm),
    json::field("duration", &MarketingCreativeMusicPromptRequest::duration),
    json::field("details", &MarketingCreativeMusicPromptRequest::details, json::kDefault))

VV_JSON_SCHEMA(MarketingCreativeReferenceUploadRequest, "MarketingCreativeReferenceUploadRequest",
    json::field("fileName", &MarketingCreativeReferenceUploadRequest::file_name),
    json::field("mediaType", &MarketingCreativeReferenceUploadRequest::media_type),
    json::field("dataBase64", &MarketingCreativeReferenceUploadRequest::data_base64))

VV_JSON_SCHEMA(VelmoraCutPrepareInput, "VelmoraCutPrepareInput",
    json::field("mediaDir", &VelmoraCutPrepareInput::media_dir),
    json::field("title", &VelmoraCutPrepareInput::title),
    json::field("requirement", &VelmoraCutPrepareInput::requirement),
    json::field("autoRotateLandscape", &VelmoraCutPrepareInput::auto_rotate_landscape))

VV_JSON_SCHEMA(VelmoraCutContinueInput, "VelmoraCutContinueInput",
    json::field("projectId", &VelmoraCutContinueInput::project_id),
    json::field("skipPreview", &VelmoraCutContinueInput::skip_preview),
    json::field("skipDraft", &VelmoraCutContinueInput::skip_draft))

VV_JSON_SCHEMA(MelvikBpm, "MelvikBpm",
    json::field("min", &MelvikBpm::min),
    json::field("max", &MelvikBpm::max),
    json::field("recommended", &MelvikBpm::recommended))
// clang-format on

MarketingLoginRequestField visit_marketing_login_request_field(std::string_view key) {
  // The position of the key among the login schema's fields, or nothing when no field has that
  // key: "email" is position 0 and "password" position 1.
  auto i = json::field_index(VV_JSON_SCHEMA_OF(MarketingLoginRequest), key);
  // The cast is right only while kEmail and kPassword keep the order of the schema's fields, so
  // adding or reordering a login field means reordering the enum too. A key such as "username"
  // finds no field and gives kSkip.
  return i ? static_cast<MarketingLoginRequestField>(*i) : MarketingLoginRequestField::kSkip;
}

// The same lookup for the reference upload record, whose schema lists fileName, mediaType and
// dataBase64 in that order.
ReferenceUploadRequestField visit_reference_upload_request_field(std::string_view key) {
  auto i = json::field_index(VV_JSON_SCHEMA_OF(MarketingCreativeReferenceUploadRequest), key);
  // Position 2 ("dataBase64") becomes kDataBase64; kSkip sits after the three real fields, so no
  // found position can reach it.
  return i ? static_cast<ReferenceUploadRequestField>(*i) : ReferenceUploadRequestField::kSkip;
}

}  // namespace vv::store
