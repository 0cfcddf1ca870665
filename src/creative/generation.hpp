// Image, music and video generation tasks on the maker's generation API: starting a task and
// asking for its state, each one request and one answer turned into the task record. The core
// keeps no list of tasks and polls nothing. Settings are copied under their lock and released
// before any request. Callable from any runtime task.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "creative/creative_error.hpp"
#include "net/http_client.hpp"
#include "state/app_state.hpp"
#include "store/settings/settings.hpp"

namespace vv::creative {

inline constexpr auto kGenerationConnectTimeout = std::chrono::seconds(15);
inline constexpr auto kGenerationTotalTimeout = std::chrono::seconds(120);

// A request to the generation API (or to a result address) with its time-outs.
net::HttpRequest generation_request(std::string method, std::string url);
// The trimmed key, or "请先在设置中配置 Velmora API Key".
[[nodiscard]] CreativeResult<std::string> generation_api_key(const store::Settings& settings);
// The answer as JSON, or the status/parse error text of the generation API.
[[nodiscard]] CreativeResult<nlohmann::json> read_generation_json(const net::HttpResponse& answer);
// The request body of a start (everything after the settings copy up to the client).
[[nodiscard]] CreativeResult<nlohmann::json> build_generation_body(const store::Settings& settings,
                                                                   const nlohmann::json& request,
                                                                   std::string& kind);

// The kinds a task is queried as; any other is "不支持的任务类型".
inline constexpr std::string_view kGenerationKinds[] = {"image", "music", "video"};

[[nodiscard]] async::Task<CreativeResult<nlohmann::json>> query_generation_task(
    net::HttpClient& http, std::string task_id, std::string kind, store::Settings settings);

[[nodiscard]] async::Task<CreativeResult<nlohmann::json>> melvik_generate(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    nlohmann::json request);
[[nodiscard]] async::Task<CreativeResult<nlohmann::json>> melvik_query_task(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string task_id, std::string kind);

}  // namespace vv::creative
