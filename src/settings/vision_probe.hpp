// The vision probe: one small image request in the Responses format, sent before a new
// vision model configuration is stored. Any 2xx answer counts as success.
//
// Runs inside the `save_settings` task and holds no lock. The request has a connect time-out
// and a total time-out, so a save never hangs on a dead provider. Error texts never contain
// the API key (a provider that echoes it in its error body has it masked).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "net/http_client.hpp"

namespace vv::settings {

inline constexpr auto kVisionProbeConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kVisionProbeTimeout = std::chrono::seconds(60);

// The default API base URL of a provider name (compared after Unicode lower-casing).
std::string vision_default_base_url(const std::string& provider);

[[nodiscard]] async::Task<std::expected<void, std::string>> validate_vision_model(
    net::HttpClient& http, std::string provider, std::string api_key, std::string model,
    std::optional<std::string> base_url);

// `text` with every occurrence of `secret` (when not blank) replaced by "***".
std::string mask_secret(std::string text, const std::string& secret);

}  // namespace vv::settings
