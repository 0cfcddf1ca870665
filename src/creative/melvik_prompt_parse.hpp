// Reading the model's answer to the music-prompt request: a strict reading of the JSON
// answer, else a lenient rebuilding of the fields from alias keys and loose values, else (for
// answers that are not JSON at all) the recovery of an English prompt from the prose. Every
// failure is a Chinese text the assistant sends back as its repair note. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "creative/melvik_records.hpp"

namespace vv::creative {

[[nodiscard]] std::expected<RawMelvikPromptResult, std::string> parse_melvik_prompt_result(
    std::string_view answer);

// The parts, exposed for their tests.
std::string_view extract_json_candidate(std::string_view text);
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_first_json_value(
    std::string_view text);
[[nodiscard]] std::expected<RawMelvikPromptResult, std::string> normalize_melvik_result(
    const nlohmann::json& object);
std::optional<RawMelvikPromptResult> recover_plain_text_prompt(std::string_view answer);
std::optional<std::string> prompt_from_remainder(std::string_view text);
std::optional<std::string> value_to_text(const nlohmann::json* value);
std::vector<std::string> value_to_list(const nlohmann::json* value);
std::optional<uint32_t> value_to_u32(const nlohmann::json* value);
std::vector<uint32_t> digit_runs(std::string_view text);
std::vector<std::string> split_list_items(std::string_view text);

}  // namespace vv::creative
