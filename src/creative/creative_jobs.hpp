// Creative image and music jobs on the maker's marketing portal: thin forwarders that turn
// their arguments into one portal request each and answer the portal's JSON unchanged, the
// save of a finished job's assets into the workspace, and the reference-image upload.
// Stateless; the portal session lives in the account subsystem. Callable from any runtime task.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "account/account_state.hpp"
#include "async/task.hpp"
#include "creative/creative_error.hpp"
#include "creative/creative_inputs.hpp"

namespace vv::creative {

using account::AccountState;
using JsonAnswer = CreativeResult<nlohmann::json>;

// An identifier as one path segment: every byte but A-Z a-z 0-9 - . _ ~ percent-encoded.
std::string encode_path_segment(std::string_view id);

[[nodiscard]] async::Task<JsonAnswer> fetch_creative_job(AccountState& account, std::string job_id);
[[nodiscard]] async::Task<JsonAnswer> stage_creative_job_for_chat(AccountState& account,
                                                                  std::string job_id);

[[nodiscard]] async::Task<JsonAnswer> marketing_creative_jobs(
    std::shared_ptr<AccountState> account);
[[nodiscard]] async::Task<JsonAnswer> marketing_creative_job(std::shared_ptr<AccountState> account,
                                                             std::string job_id);
[[nodiscard]] async::Task<JsonAnswer> marketing_creative_music_config(
    std::shared_ptr<AccountState> account);
[[nodiscard]] async::Task<JsonAnswer> marketing_creative_create_music(
    std::shared_ptr<AccountState> account, nlohmann::json request);
[[nodiscard]] async::Task<JsonAnswer> marketing_creative_create_image(
    std::shared_ptr<AccountState> account, nlohmann::json request);
[[nodiscard]] async::Task<JsonAnswer> marketing_creative_stage_for_chat(
    std::shared_ptr<AccountState> account, std::string job_id);
[[nodiscard]] async::Task<JsonAnswer> marketing_creative_adopt_music_artifact(
    std::shared_ptr<AccountState> account, std::string job_id, std::string artifact_id);
[[nodiscard]] async::Task<JsonAnswer> marketing_creative_music_feedback(
    std::shared_ptr<AccountState> account, std::string artifact_id, uint8_t rating,
    std::vector<std::string> reason_tags, std::optional<std::string> comment,
    bool submit_to_knowledge);
[[nodiscard]] async::Task<JsonAnswer> marketing_creative_admin_upsert_music_brand(
    std::shared_ptr<AccountState> account, nlohmann::json request);
[[nodiscard]] async::Task<JsonAnswer> marketing_creative_admin_upsert_music_business_line(
    std::shared_ptr<AccountState> account, nlohmann::json request);

// Stages the job, reads its artifacts' names, then saves each staged asset in turn into the
// "marketing-assets" folder of the workspace (or of the profile's "velmora" folder).
[[nodiscard]] async::Task<JsonAnswer> marketing_creative_save_to_workspace(
    std::shared_ptr<AccountState> account, std::string job_id,
    std::optional<std::string> workspace_root);

// Checks the image (canonical Base64, 1 byte to 20 MiB, a media type) before anything is sent,
// then posts it as the one part "referenceImage" of a multipart form.
[[nodiscard]] async::Task<JsonAnswer> marketing_creative_upload_reference(
    std::shared_ptr<AccountState> account, MarketingCreativeReferenceUploadRequest request);

// Whether the text is a media type ("type/subtype" with optional parameters); the reason when not.
[[nodiscard]] std::expected<void, std::string> check_media_type(std::string_view text);

}  // namespace vv::creative
