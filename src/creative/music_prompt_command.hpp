// The music-prompt assistant: a campaign brief in, an editable plan for an instrumental track
// out. One portal request for reference cases, then at most two requests to the user's own
// Responses provider (the first, and one repair), then the conservative template when both
// fail. Keeps nothing between calls; holds the settings lock only to copy the settings.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/account_state.hpp"
#include "async/task.hpp"
#include "creative/creative_error.hpp"
#include "creative/creative_inputs.hpp"
#include "creative/melvik_records.hpp"
#include "net/http_client.hpp"
#include "state/app_state.hpp"

namespace vv::creative {

// (clipped key 48, clipped value 240), or nothing when either side is empty.
std::optional<std::pair<std::string, std::string>> clip_music_detail_pair(std::string_view key,
                                                                          std::string_view value);

// POST with the Bearer key; the reply as JSON or one of the assistant's three error texts.
[[nodiscard]] async::Task<std::expected<nlohmann::json, std::string>> send_melvik_prompt_request(
    net::HttpClient& client, std::string url, std::string api_key, nlohmann::json body);

// The template answered when both attempts failed.
MelvikMusicPrompt degraded_music_prompt(const MelvikPromptInput& input, std::string_view model,
                                        std::string_view first_error,
                                        std::string_view repair_error);

[[nodiscard]] async::Task<CreativeResult<nlohmann::json>> compose_music_prompt(
    std::shared_ptr<account::AccountState> account, std::shared_ptr<state::AppState> state,
    std::shared_ptr<net::HttpClient> http, MarketingCreativeMusicPromptRequest request);

}  // namespace vv::creative
