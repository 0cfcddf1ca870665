// What the user gets of the model's answer: the English prompt must be long enough; missing
// Chinese texts are filled from the brief, the duration is the user's, evidence is limited to
// the offered cases, lists are bounded and numbers clamped, each correction noted as a
// warning. Pure; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "creative/melvik_records.hpp"

namespace vv::creative {

[[nodiscard]] std::expected<MelvikMusicPrompt, std::string> finalize_melvik_prompt_result(
    const MelvikPromptInput& input, const RawMelvikPromptResult& raw, std::string_view model);

// The first `limit` entries that are not blank, as written.
std::vector<std::string> keep_first_non_blank(const std::vector<std::string>& items,
                                              std::size_t limit);

}  // namespace vv::creative
