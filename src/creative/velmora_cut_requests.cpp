/*
 * Sends project and agent requests to the video-cut service and maps the replies into records.
 * Each command goes through call_service, which awaits ensure_velmora_cut_service and then sends
 * exactly one request with the state's shared HTTP client. The reply is handed to
 * read_velmora_cut_reply, which turns non-2xx statuses, bodies that are not JSON, and an explicit
 * "ok": false into error texts. The commands then read members with the lenient member and
 * text_member helpers, so absent fields fall back to defaults instead of failing. The schemas give
 * the records their camelCase JSON names.
 */
#include "creative/velmora_cut_requests.hpp"

#include <chrono>

#include "creative/creative_jobs.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::creative {
namespace {

// Project reads get 30 seconds, while the prepare and continue agent calls get an hour, for both
// connect and total time.
constexpr auto kShortTimeout = std::chrono::seconds(30);
constexpr auto kAgentTimeout = std::chrono::seconds(3600);

// Returns null when v is not an object or lacks the key, so lookups never throw.
const nlohmann::json* member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Returns the fallback when the member is absent or not a string; for example, a numeric title
// gives the fallback.
std::string text_member(const nlohmann::json& v, std::string_view key, std::string fallback = {}) {
  const nlohmann::json* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : fallback;
}

// Returns an empty object when the reply has no "project"; a member that is present is returned
// whatever its type.
nlohmann::json project_of(const nlohmann::json& reply) {
  const nlohmann::json* p = member(reply, "project");
  return p ? *p : nlohmann::json::object();
}

// Start sequence, request, reply reader.
async::Task<CreativeResult<nlohmann::json>> call_service(host::AppHandle& app, VelmoraCutState& cut,
                                                         std::string label,
                                                         net::HttpRequest request) {
  auto ensuring = ensure_velmora_cut_service(app, cut);
  auto health = co_await std::move(ensuring);
  // A failed start sequence ends the call before any request is sent.
  if (!health) co_return err_text(std::move(health.error()));
  auto sending = exchange(*cut.http, std::move(request));
  auto reply = co_await std::move(sending);
  // Transport errors are prefixed with the label, so the message names the command that failed.
  if (!reply) co_return err_text(label + " request failed: " + reply.error().text());
  co_return read_velmora_cut_reply(label, *reply);
}

}  // namespace

// clang-format off
VV_JSON_SCHEMA(VelmoraCutProject, "VelmoraCutProject",
    ::vv::json::field("id", &VelmoraCutProject::id),
    ::vv::json::field("title", &VelmoraCutProject::title),
    ::vv::json::field("mediaDir", &VelmoraCutProject::media_dir),
    ::vv::json::field("workflowStatus", &VelmoraCutProject::workflow_status),
    ::vv::json::field("reviewUrl", &VelmoraCutProject::review_url))

VV_JSON_SCHEMA(VelmoraCutPrepareResult, "VelmoraCutPrepareResult",
    ::vv::json::field("projectId", &VelmoraCutPrepareResult::project_id),
    ::vv::json::field("reviewUrl", &VelmoraCutPrepareResult::review_url),
    ::vv::json::field("tormalindUrl", &VelmoraCutPrepareResult::tormalind_url),
    ::vv::json::field("markerFiles", &VelmoraCutPrepareResult::marker_files),
    ::vv::json::field("nextInstruction", &VelmoraCutPrepareResult::next_instruction),
    ::vv::json::field("project", &VelmoraCutPrepareResult::project))

VV_JSON_SCHEMA(VelmoraCutContinueResult, "VelmoraCutContinueResult",
    ::vv::json::field("projectId", &VelmoraCutContinueResult::project_id),
    ::vv::json::field("preview", &VelmoraCutContinueResult::preview),
    ::vv::json::field("draft", &VelmoraCutContinueResult::draft),
    ::vv::json::field("markerFiles", &VelmoraCutContinueResult::marker_files),
    ::vv::json::field("project", &VelmoraCutContinueResult::project))
// clang-format on

CreativeResult<nlohmann::json> read_velmora_cut_reply(std::string_view label,
                                                      const Exchange& reply) {
  // The body is made valid UTF-8 first; error texts here embed the whole body, not a snippet.
  const std::string body = utf8::to_valid(reply.body);
  if (reply.status < 200 || reply.status > 299) {
    return err_text(std::string(label) + " returned HTTP " + net::status_text(reply.status) + ": " +
                    body);
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return err_text(std::string(label) + " response is not valid JSON: " + e.what() +
                    "; body=" + body);
  }
  // Only an explicit boolean false fails; a missing, true or non-boolean "ok" lets the reply
  // through.
  const nlohmann::json* ok = member(value, "ok");
  if (ok && ok->is_boolean() && !ok->get<bool>()) {
    const nlohmann::json* error = member(value, "error");
    // Uses the service's own error when it is a string, and a generic text otherwise.
    return err_text(error && error->is_string() ? error->get<std::string>()
                                                : std::string("Velmora Cut request failed"));
  }
  return value;
}

std::optional<VelmoraCutProject> velmora_cut_project_summary(const nlohmann::json& element) {
  const nlohmann::json* id = member(element, "id");
  // Entries without a string id are rejected; other fields default to empty strings.
  if (!id || !id->is_string()) return std::nullopt;
  VelmoraCutProject p;
  p.id = id->get<std::string>();
  p.title = text_member(element, "title");
  p.media_dir = text_member(element, "media_dir");
  p.workflow_status = text_member(element, "workflow_status");
  // The review address is built from the current base URL and the encoded id, not read from the
  // reply.
  p.review_url = velmora_cut_base_url() + "/?project=" + encode_path_segment(p.id);
  return p;
}

std::string tormalind_url(std::string_view project_id) {
  // Gives a relative in-app route rather than a service address.
  return "/velmora-cut?project_id=" + encode_path_segment(project_id);
}

async::Task<CreativeResult<std::vector<VelmoraCutProject>>> velmora_cut_projects(
    host::AppHandle& app, std::shared_ptr<VelmoraCutState> cut) {
  auto calling = call_service(app, *cut, "Velmora Cut projects",
                              velmora_cut_request("GET", "/api/projects", kShortTimeout));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::vector<VelmoraCutProject> out;
  // A reply without a "projects" array gives an empty list, and entries the summary rejects are
  // skipped silently.
  const nlohmann::json* projects = member(*reply, "projects");
  if (projects && projects->is_array()) {
    for (const nlohmann::json& element : *projects) {
      if (auto p = velmora_cut_project_summary(element)) out.push_back(std::move(*p));
    }
  }
  co_return out;
}

async::Task<CreativeResult<nlohmann::json>> velmora_cut_project(
    host::AppHandle& app, std::shared_ptr<VelmoraCutState> cut, std::string project_id) {
  auto calling =
      call_service(app, *cut, "Velmora Cut project",
                   velmora_cut_request("GET", "/api/projects/" + encode_path_segment(project_id),
                                       kShortTimeout));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Only the project member is returned; when it is absent the result is an empty object.
  co_return project_of(*reply);
}

async::Task<CreativeResult<VelmoraCutPrepareResult>> velmora_cut_prepare(
    host::AppHandle& app, std::shared_ptr<VelmoraCutState> cut, VelmoraCutPrepareInput request) {
  auto post = velmora_cut_request("POST", "/api/agent/prepare", kAgentTimeout);
  post.headers.emplace_back("Content-Type", "application/json");
  // Absent title and requirement are sent as empty strings, and landscape auto-rotation defaults
  // to true.
  post.body =
      nlohmann::json{{"media_dir", request.media_dir},
                     {"title", request.title.value_or("")},
                     {"requirement", request.requirement.value_or("")},
                     {"auto_rotate_landscape", request.auto_rotate_landscape.value_or(true)}}
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto calling = call_service(app, *cut, "Velmora Cut prepare", std::move(post));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  nlohmann::json project = project_of(*reply);
  const nlohmann::json* id = member(project, "id");
  // Prepare fails when the reply's project has no string id, because every result field is keyed
  // by it.
  if (!id || !id->is_string()) {
    co_return err_text("Velmora Cut prepare response did not include project.id");
  }
  VelmoraCutPrepareResult out;
  out.project_id = id->get<std::string>();
  out.review_url = text_member(*reply, "review_url");
  out.tormalind_url = tormalind_url(out.project_id);
  const nlohmann::json* markers = member(*reply, "marker_files");
  // Missing marker files become an empty object rather than null.
  out.marker_files = markers ? *markers : nlohmann::json::object();
  // The fixed instruction is used when the reply has no string next_instruction.
  out.next_instruction = text_member(*reply, "next_instruction",
                                     "Save in the workbench, then return to chat and continue.");
  out.project = std::move(project);
  co_return out;
}

async::Task<CreativeResult<VelmoraCutContinueResult>> velmora_cut_continue(
    host::AppHandle& app, std::shared_ptr<VelmoraCutState> cut, VelmoraCutContinueInput request) {
  auto post = velmora_cut_request("POST", "/api/agent/continue", kAgentTimeout);
  post.headers.emplace_back("Content-Type", "application/json");
  // A missing project id is sent as an empty string, and both skip flags default to false.
  post.body = nlohmann::json{{"project_id", request.project_id.value_or("")},
                             {"skip_preview", request.skip_preview.value_or(false)},
                             {"skip_draft", request.skip_draft.value_or(false)}}
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto calling = call_service(app, *cut, "Velmora Cut continue", std::move(post));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  VelmoraCutContinueResult out;
  out.project = project_of(*reply);
  // Unlike prepare, a missing id is not an error here; project_id is then simply empty.
  out.project_id = text_member(out.project, "id");
  const nlohmann::json* preview = member(*reply, "preview");
  // Absent preview and draft become JSON null, while absent marker files become an empty object.
  out.preview = preview ? *preview : nlohmann::json();
  const nlohmann::json* draft = member(*reply, "draft");
  out.draft = draft ? *draft : nlohmann::json();
  const nlohmann::json* markers = member(*reply, "marker_files");
  out.marker_files = markers ? *markers : nlohmann::json::object();
  co_return out;
}

}  // namespace vv::creative
