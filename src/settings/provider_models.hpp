// Listing a model provider's models (`fetch_provider_models`).
//
// The command takes the provider key, an API key and an optional base URL from its arguments
// (no saved settings), asks the provider's OpenAI-style "/models" endpoint with a 30 s total
// time-out, and answers the models sorted by id, without duplicates, each with a kind derived
// from its id. Any number of calls may run at once; nothing is shared or stored. Error texts
// never contain the API key.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "net/http_client.hpp"
#include "settings/settings_error.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::settings {

struct ProviderModel {
  std::string id;
  std::string label;
  std::optional<std::string> owned_by;
  std::string kind;  // "embedding", "image", "video", "music", "tts" or "chat"

  bool operator==(const ProviderModel&) const = default;
};
VV_JSON_RECORD(ProviderModel);

inline constexpr auto kModelListTimeout = std::chrono::seconds(30);

// The default base URL of a provider key (trimmed, lower-cased); empty when it has none.
std::string default_models_base_url(const std::string& provider_key);

// The kind of a model id, by the first matching substring of its ASCII-lower-cased form.
std::string classify_model_kind(std::string_view id);

// The models of a parsed response ("data" array, else "models" array, else the array itself);
// never fails, empty when nothing is usable.
std::vector<ProviderModel> parse_model_list(const nlohmann::json& response);

[[nodiscard]] async::Task<std::expected<std::vector<ProviderModel>, SettingsError>>
fetch_provider_models(std::shared_ptr<net::HttpClient> http, std::string provider,
                      std::string api_key, std::optional<std::string> base_url);

}  // namespace vv::settings
