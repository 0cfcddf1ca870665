// The maker's skill market (its catalogue, the search over it and the install of one skill by
// its slug) and the readers of the ClawHub registry documents, which answer in the same
// `MarketSkill` record.
//
// The base address, the credentials and the User-Agent are read afresh for every request; the
// requests go through the program's one HTTP client. Basic credentials are sent only over https
// or over http to a loopback address. Bodies run on the calling task; the archive install ends
// in the one installation path (skill_installers.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "net/http_client.hpp"
#include "skills/skill_info.hpp"
#include "skills/skills_error.hpp"
#include "state/app_state.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::skills {

inline constexpr std::string_view kMarketUserAgent = "Velmora-Tormalind/0.7";
inline constexpr std::string_view kDefaultMarketBaseUrl = "https://market.velmora.ai";
inline constexpr std::string_view kClawHubBaseUrl = "https://clawhub.ai";

struct MarketSkill {
  std::string slug;
  std::string name;
  std::string description;
  std::string version;
  std::string author;
  uint64_t downloads = 0;
  uint64_t stars = 0;
  std::vector<std::string> tags;
  std::optional<std::string> skill_url;
  std::optional<std::string> zip_url;
  std::vector<std::string> platform;
  std::vector<std::string> dependencies;
  std::optional<bool> compatible;
  std::vector<std::string> compat_issues;
};
VV_JSON_RECORD(MarketSkill);

struct MarketSearchReply {
  std::vector<MarketSkill> items;
  uint64_t total = 0;
  std::string query;
};
VV_JSON_RECORD(MarketSearchReply);

// VELMORA_MARKET_URL trimmed, canonicalised, without trailing "/", else the default.
std::string market_base_url();

// Adds basic credentials from VELMORA_MARKET_BASIC_USER / _PASSWORD when both are set, the user
// is not blank, and the request goes over https or over http to a loopback host.
void apply_market_auth(net::HttpRequest& request);
void apply_market_auth(net::Headers& headers, std::string_view url);

// The catalogue filtered by the query (trimmed, lower-cased substring of id, name, description
// and category), at most `limit` (default 50, at most 100) in the market's order.
[[nodiscard]] async::Task<std::expected<MarketSearchReply, SkillsError>> fetch_market_skills(
    net::HttpClient& http, std::string query, std::optional<uint32_t> limit);

[[nodiscard]] async::Task<std::expected<MarketSearchReply, SkillsError>> velmora_market_search(
    std::shared_ptr<net::HttpClient> http, std::string query, std::optional<uint32_t> limit);

// The installed skill of this slug at the market's version, or a fresh download (128 MiB at
// most, progress events "velmora_skill_install_progress") through the archive install.
[[nodiscard]] async::Task<std::expected<SkillInfo, SkillsError>> velmora_market_install(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string slug);

// One element of a ClawHub search answer's "results" or listing answer's "items"; none without
// a non-empty string "slug".
std::optional<MarketSkill> clawhub_search_entry(const nlohmann::json& element);
std::optional<MarketSkill> clawhub_listing_entry(const nlohmann::json& element);

// Letters and digits of any script, "-", "." and "_"; never "", "." or "..".
bool is_valid_market_slug(std::string_view slug);

}  // namespace vv::skills
