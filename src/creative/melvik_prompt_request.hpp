// The provider-facing half of the music-prompt assistant: the Responses endpoint of a
// provider, the request body with its fixed instructions and strict schema (and its repair
// variant), the reading of the answer text out of a Responses reply, and two small text
// helpers shared by the parsing and the checks. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "creative/melvik_records.hpp"

namespace vv::creative {

inline constexpr std::string_view kOpenAiResponsesUrl = "https://api.openai.com/v1/responses";
inline constexpr std::string_view kDeepSeekResponsesUrl = "https://api.deepseek.com/responses";
inline constexpr std::string_view kGenerationApiOrigin = "https://api.velmora.ai";
inline constexpr std::string_view kGenerationApiBase = "https://api.velmora.ai/v1";

// The provider name trimmed and with ASCII capitals lowered.
std::string normalize_provider_id(std::string_view provider);

// The Responses endpoint of "openai", "velmora" or "deepseek" (after normalising), else the
// refusal text naming the normalised provider.
[[nodiscard]] std::expected<std::string, std::string> melvik_prompt_endpoint(
    std::string_view provider);

nlohmann::json melvik_music_prompt_schema();
nlohmann::json build_melvik_prompt_request(std::string_view model, const MelvikPromptInput& input,
                                           const std::optional<std::string>& repair_note);
std::optional<std::string> read_response_output_text(const nlohmann::json& reply);

// Trimmed text when not blank, else the fallback; at most 160 characters.
std::string text_or_default(const std::optional<std::string>& text, std::string_view fallback);
// White-space runs collapsed to one blank, ends dropped; at most 180 characters.
std::string compact_for_log(std::string_view text);

// Text helpers on Unicode scalar values (ill-formed input is made valid first).
std::string trim_text(std::string_view text);
std::size_t char_count(std::string_view text);
std::string first_chars(std::string_view text, std::size_t n);
// Trimmed, then the first n characters.
std::string clip_chars(std::string_view text, std::size_t n);

}  // namespace vv::creative
