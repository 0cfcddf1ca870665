#include "creative/creative_inputs.hpp"

#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::creative {

// clang-format off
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
// clang-format on

}  // namespace vv::creative
