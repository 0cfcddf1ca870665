// Answers of the maker's generation API turned into the one flat task record the front end
// shows (status from a closed vocabulary, progress, media address, error text), and the
// media-address check every generation command applies. Pure functions that never fail:
// unexpected answers degrade to "processing" without progress or address. Any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vv::creative {

inline constexpr std::string_view kFinishedWithoutMedia =
    "渠道已结束任务，但没有返回可用成品；请联系管理员检查任务结果（无需重复提交）";

// The member as trimmed text; nothing when absent, not a string or blank.
std::optional<std::string> string_field(const nlohmann::json& value, std::string_view key);
// An https address without credentials, or a "data:image/", "data:audio/", "data:video/"
// address; "&amp;" and "&#38;" are unescaped once. Nothing for anything else.
std::optional<std::string> normalize_media_url(std::string_view text);
std::optional<std::string> find_media_url(const nlohmann::json& value, std::string_view kind);
// 0 to 99; fractions below 1 are read as shares.
std::optional<int> extract_progress(const nlohmann::json& value);
// The task record: error_message, job_id, kind, progress, result_url, status, task_id.
nlohmann::json normalize_task_response(const nlohmann::json& response, std::string_view kind,
                                       std::string_view task_id);

}  // namespace vv::creative
