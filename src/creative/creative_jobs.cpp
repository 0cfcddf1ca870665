/*
 * Creative jobs on the marketing portal. Most public functions build one path, with job ids
 * percent-encoded as a single segment, and hand it with an optional JSON body to portal_get or
 * portal_post. Those helpers await the account subsystem's JSON request and turn its error into a
 * CreativeError with the same text. Saving to the workspace chains three steps: stage the job,
 * fetch it to map asset ids to file names, then cache each asset in turn. The reference upload
 * checks the image and packs it into a multipart body itself, then sends it through the account's
 * session and HTTP client rather than the JSON helpers.
 */
#include "creative/creative_jobs.hpp"

#include <algorithm>

#include "account/portal_client.hpp"
#include "account/transfer.hpp"
#include "util/base64.hpp"
#include "util/percent_encoding.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::creative {
namespace {

// Upper bound on the decoded reference image: 20 × 1024 × 1024 = 20971520 bytes. The upload
// rejects anything larger before it builds a request.
constexpr std::size_t kMaxReferenceBytes = 20u * 1024 * 1024;
// Error text answered when staging yields no non-empty assetIds array.
constexpr std::string_view kNothingToSave = "创作任务没有可保存的成品";

// The portal's JSON becomes the success value unchanged. On failure only the error's display text
// is carried over, under the kFailed code.
JsonAnswer from_portal(account::JsonResult result) {
  if (!result) return err_text(result.error().text());
  return std::move(*result);
}

// The path goes to the portal as given, so any id inside it must already be encoded by the caller.
async::Task<JsonAnswer> portal_get(AccountState& account, std::string path) {
  auto request = account::marketing_api_get_json(account, path, {});
  co_return from_portal(co_await std::move(request));
}

async::Task<JsonAnswer> portal_post(AccountState& account, std::string path, nlohmann::json body) {
  auto request = account::marketing_api_post_json(account, path, body);
  co_return from_portal(co_await std::move(request));
}

// A byte of an HTTP token is printable ASCII (0x21 to 0x7E) other than the listed separators.
// Space, tab, control bytes and every byte of a non-ASCII UTF-8 sequence therefore end a token.
bool token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) == std::string_view::npos;
}

// Returns the index just past the run of token bytes starting at pos. It equals pos when the first
// byte is not a token byte or pos is already at the end.
std::size_t token_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && token_char(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

}  // namespace

std::string encode_path_segment(std::string_view id) {
  return percent_encode(id);
}

// Used both by marketing_creative_job and by the save path. The id is encoded, so a slash or
// question mark in it stays inside this one segment.
async::Task<JsonAnswer> fetch_creative_job(AccountState& account, std::string job_id) {
  auto request = portal_get(account, "/api/creative/jobs/" + encode_path_segment(job_id));
  co_return co_await std::move(request);
}

// Posts an empty JSON object as the body. The save path reads assetIds and job from this answer.
async::Task<JsonAnswer> stage_creative_job_for_chat(AccountState& account, std::string job_id) {
  auto request =
      portal_post(account, "/api/creative/jobs/" + encode_path_segment(job_id) + "/stage-for-chat",
                  nlohmann::json::object());
  co_return co_await std::move(request);
}

async::Task<JsonAnswer> marketing_creative_jobs(std::shared_ptr<AccountState> account) {
  auto request = portal_get(*account, "/api/creative/jobs");
  co_return co_await std::move(request);
}

async::Task<JsonAnswer> marketing_creative_job(std::shared_ptr<AccountState> account,
                                               std::string job_id) {
  auto request = fetch_creative_job(*account, std::move(job_id));
  co_return co_await std::move(request);
}

async::Task<JsonAnswer> marketing_creative_music_config(std::shared_ptr<AccountState> account) {
  auto request = portal_get(*account, "/api/creative/music/config");
  co_return co_await std::move(request);
}

async::Task<JsonAnswer> marketing_creative_create_music(std::shared_ptr<AccountState> account,
                                                        nlohmann::json request) {
  auto sending = portal_post(*account, "/api/creative/music/jobs", std::move(request));
  co_return co_await std::move(sending);
}

async::Task<JsonAnswer> marketing_creative_create_image(std::shared_ptr<AccountState> account,
                                                        nlohmann::json request) {
  auto sending = portal_post(*account, "/api/creative/image/jobs", std::move(request));
  co_return co_await std::move(sending);
}

async::Task<JsonAnswer> marketing_creative_stage_for_chat(std::shared_ptr<AccountState> account,
                                                          std::string job_id) {
  auto request = stage_creative_job_for_chat(*account, std::move(job_id));
  co_return co_await std::move(request);
}

// Only the artifact id goes in the body; the job id goes in the path.
async::Task<JsonAnswer> marketing_creative_adopt_music_artifact(
    std::shared_ptr<AccountState> account, std::string job_id, std::string artifact_id) {
  nlohmann::json body = {{"artifactId", std::move(artifact_id)}};
  auto sending =
      portal_post(*account, "/api/creative/music/jobs/" + encode_path_segment(job_id) + "/adopt",
                  std::move(body));
  co_return co_await std::move(sending);
}

async::Task<JsonAnswer> marketing_creative_music_feedback(std::shared_ptr<AccountState> account,
                                                          std::string artifact_id, uint8_t rating,
                                                          std::vector<std::string> reason_tags,
                                                          std::optional<std::string> comment,
                                                          bool submit_to_knowledge) {
  // The rating is clamped to 1..5 before sending, so 0 becomes 1 and 9 becomes 5. An absent
  // comment is sent as an empty string, never as null.
  nlohmann::json body = {
      {"artifactId", std::move(artifact_id)},     {"rating", std::clamp<int>(rating, 1, 5)},
      {"reasonTags", std::move(reason_tags)},     {"comment", comment.value_or("")},
      {"submitToKnowledge", submit_to_knowledge},
  };
  auto sending = portal_post(*account, "/api/creative/music/feedback", std::move(body));
  co_return co_await std::move(sending);
}

async::Task<JsonAnswer> marketing_creative_admin_upsert_music_brand(
    std::shared_ptr<AccountState> account, nlohmann::json request) {
  auto sending = portal_post(*account, "/api/admin/creative/music/brands", std::move(request));
  co_return co_await std::move(sending);
}

async::Task<JsonAnswer> marketing_creative_admin_upsert_music_business_line(
    std::shared_ptr<AccountState> account, nlohmann::json request) {
  auto sending =
      portal_post(*account, "/api/admin/creative/music/business-lines", std::move(request));
  co_return co_await std::move(sending);
}

async::Task<JsonAnswer> marketing_creative_save_to_workspace(
    std::shared_ptr<AccountState> account, std::string job_id,
    std::optional<std::string> workspace_root) {
  auto staging = stage_creative_job_for_chat(*account, job_id);
  auto staged = co_await std::move(staging);
  // A staging failure ends the save with its error unchanged, before any asset is cached.
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  const nlohmann::json* asset_ids = nullptr;
  // assetIds must be a non-empty array. A missing, non-array or empty value all lead to the
  // nothing-to-save error.
  if (staged->is_object()) {
    auto it = staged->find("assetIds");
    if (it != staged->end() && it->is_array() && !it->empty()) asset_ids = &*it;
  }
  if (!asset_ids) co_return err_text(std::string(kNothingToSave));

  // The job is read only for its artifacts' file names. If it has no job object or no artifacts
  // array, artifacts stays empty and each asset is cached without a name hint.
  auto reading = fetch_creative_job(*account, job_id);
  auto job = co_await std::move(reading);
  if (!job) co_return std::unexpected(std::move(job.error()));
  nlohmann::json artifacts = nlohmann::json::array();
  if (job->is_object()) {
    auto inner = job->find("job");
    if (inner != job->end() && inner->is_object()) {
      auto list = inner->find("artifacts");
      if (list != inner->end() && list->is_array()) artifacts = *list;
    }
  }

  nlohmann::json saved = nlohmann::json::array();
  // Assets are cached one at a time in the order staging listed them, and non-string entries are
  // skipped. A failure on any asset ends the call with that error, and the saved list built so far
  // is not returned.
  for (const nlohmann::json& element : *asset_ids) {
    if (!element.is_string()) continue;
    const std::string asset_id = element.get<std::string>();
    std::optional<std::string> hint;
    // The first artifact whose assetId matches supplies the hint. A match without a string
    // fileName leaves the hint absent and still stops the search.
    for (const nlohmann::json& artifact : artifacts) {
      if (!artifact.is_object()) continue;
      auto id = artifact.find("assetId");
      if (id == artifact.end() || !id->is_string() ||
          id->get_ref<const std::string&>() != asset_id) {
        continue;
      }
      auto name = artifact.find("fileName");
      if (name != artifact.end() && name->is_string()) hint = name->get<std::string>();
      break;
    }
    auto caching = account::cache_marketing_asset(*account, asset_id, hint, workspace_root);
    auto cached = co_await std::move(caching);
    if (!cached) co_return err_text(cached.error().text());
    saved.push_back(account::json_to_value(*cached));
  }
  // The answer carries the staged job, not the fetched one, or null when staging gave none. saved
  // holds one converted cache result per string asset id.
  nlohmann::json staged_job =
      staged->is_object() && staged->contains("job") ? staged->at("job") : nlohmann::json();
  co_return nlohmann::json{{"job", std::move(staged_job)}, {"saved", std::move(saved)}};
}

// Walks the text once by index: a token, a '/', a token, then any number of ';' parameters, with
// spaces or tabs allowed around each ';' but not around '='. For example, "text/plain;
// charset=utf-8" passes, "image/" fails with no subtype, and "image/png x" fails with unexpected
// character at 10.
std::expected<void, std::string> check_media_type(std::string_view text) {
  const std::size_t type_end = token_end(text, 0);
  if (type_end == 0) return std::unexpected(std::string("invalid media type: no type"));
  if (type_end >= text.size() || text[type_end] != '/') {
    return std::unexpected(std::string("invalid media type: no \"/\" after the type"));
  }
  const std::size_t sub_end = token_end(text, type_end + 1);
  if (sub_end == type_end + 1)
    return std::unexpected(std::string("invalid media type: no subtype"));
  std::size_t pos = sub_end;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos == text.size()) break;
    if (text[pos] != ';') {
      return std::unexpected("invalid media type: unexpected character at " + std::to_string(pos));
    }
    ++pos;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    const std::size_t name_end = token_end(text, pos);
    if (name_end == pos || name_end >= text.size() || text[name_end] != '=') {
      return std::unexpected("invalid media type: bad parameter at " + std::to_string(pos));
    }
    pos = name_end + 1;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      while (pos < text.size() && text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
      if (pos >= text.size()) return std::unexpected(std::string("invalid media type: open quote"));
      ++pos;
    } else {
      // An unquoted value must be a non-empty token, so "a=" fails here.
      const std::size_t value_end = token_end(text, pos);
      if (value_end == pos) {
        return std::unexpected("invalid media type: bad parameter at " + std::to_string(pos));
      }
      pos = value_end;
    }
  }
  return {};
}

async::Task<JsonAnswer> marketing_creative_upload_reference(
    std::shared_ptr<AccountState> account, MarketingCreativeReferenceUploadRequest request) {
  // Decoding and the size check come first, so bad data fails before the session or network is
  // touched.
  auto bytes = base64::decode_standard(request.data_base64);
  if (!bytes) co_return err_text("Invalid reference image data: " + bytes.error());
  if (bytes->empty() || bytes->size() > kMaxReferenceBytes) {
    co_return err_text("Reference image must be between 1 byte and 20MB");
  }
  // The sanitized name, not the caller's, is what gets quoted in the Content-Disposition header.
  const std::string file_name = account::sanitize_asset_file_name(request.file_name);
  // The media type is copied verbatim into the part's Content-Type header. CR and LF are not token
  // bytes, so a text that passes this check cannot add header lines.
  if (auto ok = check_media_type(request.media_type); !ok) {
    co_return err_text("Invalid reference image media type: " + ok.error());
  }
  // Each upload gets a fresh random boundary.
  const std::string boundary = "----velmora-" + new_uuid_v4();
  std::string body;
  // The 512 extra bytes leave room for the boundary lines and part headers around the image.
  body.reserve(bytes->size() + 512);
  body += "--" + boundary + "\r\n";
  body +=
      "Content-Disposition: form-data; name=\"referenceImage\"; filename=\"" + file_name + "\"\r\n";
  body += "Content-Type: " + request.media_type + "\r\n\r\n";
  body += *bytes;
  body += "\r\n--" + boundary + "--\r\n";
  // The decoded copy is no longer needed once it is appended to the body.
  bytes->clear();

  // The snapshot supplies the cookie for this request, and its generation is handed back to store
  // together with the response headers.
  auto snapshot = co_await account->session.ensure();
  auto http = account::portal_request("POST", "/api/creative/reference-images", snapshot.cookie);
  http.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  http.body = std::move(body);
  auto sending = account->http->send(std::move(http));
  auto response = co_await std::move(sending);
  if (!response) co_return err_text("Reference image upload failed: " + response.error().text());
  // Response headers are stored into the session before the JSON body is read. A store failure
  // ends the upload with its text.
  auto storing = account->session.store(response->headers, snapshot.generation);
  auto stored = co_await std::move(storing);
  if (!stored) co_return err_text(stored.error().text());
  co_return from_portal(account::read_marketing_json(*response, "Reference image upload"));
}

}  // namespace vv::creative
