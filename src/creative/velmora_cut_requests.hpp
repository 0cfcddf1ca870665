// The video-cut service's project and agent requests: list and read projects, prepare a
// project from a folder of media and continue it. Each command first runs the start sequence,
// then sends one request and maps the reply into a camelCase record. Project ids are
// percent-encoded wherever they enter an address, so an id cannot change the request's path.
// Stateless; callable from any runtime task.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "creative/creative_error.hpp"
#include "creative/creative_inputs.hpp"
#include "creative/http_exchange.hpp"
#include "creative/velmora_cut_service.hpp"
#include "host/app_handle.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::creative {

struct VelmoraCutProject {
  std::string id;
  std::string title;
  std::string media_dir;
  std::string workflow_status;
  std::string review_url;

  bool operator==(const VelmoraCutProject&) const = default;
};
VV_JSON_RECORD(VelmoraCutProject);

struct VelmoraCutPrepareResult {
  std::string project_id;
  std::string review_url;
  std::string tormalind_url;
  nlohmann::json marker_files;
  std::string next_instruction;
  nlohmann::json project;
};
VV_JSON_RECORD(VelmoraCutPrepareResult);

struct VelmoraCutContinueResult {
  std::string project_id;
  nlohmann::json preview;
  nlohmann::json draft;
  nlohmann::json marker_files;
  nlohmann::json project;
};
VV_JSON_RECORD(VelmoraCutContinueResult);

// The reply as JSON, or: label + " returned HTTP " ..., label + " response is not valid JSON: "
// ..., the service's own "error" when "ok" is false.
[[nodiscard]] CreativeResult<nlohmann::json> read_velmora_cut_reply(std::string_view label,
                                                                    const Exchange& reply);
std::optional<VelmoraCutProject> velmora_cut_project_summary(const nlohmann::json& element);
// "/velmora-cut?project_id=" + the encoded id.
std::string tormalind_url(std::string_view project_id);

[[nodiscard]] async::Task<CreativeResult<std::vector<VelmoraCutProject>>> velmora_cut_projects(
    host::AppHandle& app, std::shared_ptr<VelmoraCutState> cut);
[[nodiscard]] async::Task<CreativeResult<nlohmann::json>> velmora_cut_project(
    host::AppHandle& app, std::shared_ptr<VelmoraCutState> cut, std::string project_id);
[[nodiscard]] async::Task<CreativeResult<VelmoraCutPrepareResult>> velmora_cut_prepare(
    host::AppHandle& app, std::shared_ptr<VelmoraCutState> cut, VelmoraCutPrepareInput request);
[[nodiscard]] async::Task<CreativeResult<VelmoraCutContinueResult>> velmora_cut_continue(
    host::AppHandle& app, std::shared_ptr<VelmoraCutState> cut, VelmoraCutContinueInput request);

}  // namespace vv::creative
