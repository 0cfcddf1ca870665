#include "creative/velmora_cut_requests.hpp"

#include <chrono>

#include "creative/creative_jobs.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::creative {
namespace {

using nlohmann::json;

constexpr auto kShortTimeout = std::chrono::seconds(30);
constexpr auto kAgentTimeout = std::chrono::seconds(3600);

const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string text_member(const json& v, std::string_view key, std::string fallback = {}) {
  const json* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : fallback;
}

json project_of(const json& reply) {
  const json* p = member(reply, "project");
  return p ? *p : json::object();
}

// Start sequence, request, reply reader.
async::Task<CreativeResult<json>> call_service(host::AppHandle& app, VelmoraCutState& cut,
                                               std::string label, net::HttpRequest request) {
  auto ensuring = ensure_velmora_cut_service(app, cut);
  auto health = co_await std::move(ensuring);
  if (!health) co_return err_text(std::move(health.error()));
  auto sending = exchange(*cut.http, std::move(request));
  auto reply = co_await std::move(sending);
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

CreativeResult<json> read_velmora_cut_reply(std::string_view label, const Exchange& reply) {
  const std::string body = utf8::to_valid(reply.body);
  if (reply.status < 200 || reply.status > 299) {
    return err_text(std::string(label) + " returned HTTP " + net::status_text(reply.status) + ": " +
                    body);
  }
  json value;
  try {
    value = json::parse(body);
  } catch (const json::exception& e) {
    return err_text(std::string(label) + " response is not valid JSON: " + e.what() +
                    "; body=" + body);
  }
  const json* ok = member(value, "ok");
  if (ok && ok->is_boolean() && !ok->get<bool>()) {
    const json* error = member(value, "error");
    return err_text(error && error->is_string() ? error->get<std::string>()
                                                : std::string("Velmora Cut request failed"));
  }
  return value;
}

std::optional<VelmoraCutProject> velmora_cut_project_summary(const json& element) {
  const json* id = member(element, "id");
  if (!id || !id->is_string()) return std::nullopt;
  VelmoraCutProject p;
  p.id = id->get<std::string>();
  p.title = text_member(element, "title");
  p.media_dir = text_member(element, "media_dir");
  p.workflow_status = text_member(element, "workflow_status");
  p.review_url = velmora_cut_base_url() + "/?project=" + encode_path_segment(p.id);
  return p;
}

std::string tormalind_url(std::string_view project_id) {
  return "/velmora-cut?project_id=" + encode_path_segment(project_id);
}

async::Task<CreativeResult<std::vector<VelmoraCutProject>>> velmora_cut_projects(
    host::AppHandle& app, std::shared_ptr<VelmoraCutState> cut) {
  auto calling = call_service(app, *cut, "Velmora Cut projects",
                              velmora_cut_request("GET", "/api/projects", kShortTimeout));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::vector<VelmoraCutProject> out;
  const json* projects = member(*reply, "projects");
  if (projects && projects->is_array()) {
    for (const json& element : *projects) {
      if (auto p = velmora_cut_project_summary(element)) out.push_back(std::move(*p));
    }
  }
  co_return out;
}

async::Task<CreativeResult<json>> velmora_cut_project(host::AppHandle& app,
                                                      std::shared_ptr<VelmoraCutState> cut,
                                                      std::string project_id) {
  auto calling =
      call_service(app, *cut, "Velmora Cut project",
                   velmora_cut_request("GET", "/api/projects/" + encode_path_segment(project_id),
                                       kShortTimeout));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return project_of(*reply);
}

async::Task<CreativeResult<VelmoraCutPrepareResult>> velmora_cut_prepare(
    host::AppHandle& app, std::shared_ptr<VelmoraCutState> cut, VelmoraCutPrepareInput request) {
  auto post = velmora_cut_request("POST", "/api/agent/prepare", kAgentTimeout);
  post.headers.emplace_back("Content-Type", "application/json");
  post.body = json{{"media_dir", request.media_dir},
                   {"title", request.title.value_or("")},
                   {"requirement", request.requirement.value_or("")},
                   {"auto_rotate_landscape", request.auto_rotate_landscape.value_or(true)}}
                  .dump(-1, ' ', false, json::error_handler_t::replace);
  auto calling = call_service(app, *cut, "Velmora Cut prepare", std::move(post));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  json project = project_of(*reply);
  const json* id = member(project, "id");
  if (!id || !id->is_string()) {
    co_return err_text("Velmora Cut prepare response did not include project.id");
  }
  VelmoraCutPrepareResult out;
  out.project_id = id->get<std::string>();
  out.review_url = text_member(*reply, "review_url");
  out.tormalind_url = tormalind_url(out.project_id);
  const json* markers = member(*reply, "marker_files");
  out.marker_files = markers ? *markers : json::object();
  out.next_instruction = text_member(*reply, "next_instruction",
                                     "Save in the workbench, then return to chat and continue.");
  out.project = std::move(project);
  co_return out;
}

async::Task<CreativeResult<VelmoraCutContinueResult>> velmora_cut_continue(
    host::AppHandle& app, std::shared_ptr<VelmoraCutState> cut, VelmoraCutContinueInput request) {
  auto post = velmora_cut_request("POST", "/api/agent/continue", kAgentTimeout);
  post.headers.emplace_back("Content-Type", "application/json");
  post.body = json{{"project_id", request.project_id.value_or("")},
                   {"skip_preview", request.skip_preview.value_or(false)},
                   {"skip_draft", request.skip_draft.value_or(false)}}
                  .dump(-1, ' ', false, json::error_handler_t::replace);
  auto calling = call_service(app, *cut, "Velmora Cut continue", std::move(post));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  VelmoraCutContinueResult out;
  out.project = project_of(*reply);
  out.project_id = text_member(out.project, "id");
  const json* preview = member(*reply, "preview");
  out.preview = preview ? *preview : json();
  const json* draft = member(*reply, "draft");
  out.draft = draft ? *draft : json();
  const json* markers = member(*reply, "marker_files");
  out.marker_files = markers ? *markers : json::object();
  co_return out;
}

}  // namespace vv::creative
