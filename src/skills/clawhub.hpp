// The ClawHub registry: search or list it, and install one skill by its slug (the registry's
// single SKILL.md first, its zip download as the fall-back).
//
// Requests go through the program's one HTTP client with the skill User-Agent; answers 429 and
// 5xx are retried up to three times after the Retry-After wait (or 1, 2, 4 s), slept on the
// application clock. Slugs, queries and versions are percent-encoded in every address.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "net/http_client.hpp"
#include "platform/clock.hpp"
#include "skills/market.hpp"
#include "skills/skill_fetch.hpp"
#include "skills/skills_error.hpp"
#include "state/app_state.hpp"

namespace vv::skills {

// GET with retries; the last answer whatever its status, or the failure of the attempt that
// got none or whose body failed (never retried).
[[nodiscard]] async::Task<std::expected<net::HttpResponse, FetchFailure>> clawhub_get_with_retry(
    net::HttpClient& http, platform::Clock& clock, std::string url, uint32_t max_retries,
    std::chrono::milliseconds timeout, uint64_t body_cap);

[[nodiscard]] async::Task<std::expected<MarketSearchReply, SkillsError>> clawhub_search(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string query, std::optional<uint32_t> limit);

[[nodiscard]] async::Task<std::expected<SkillInfo, SkillsError>> clawhub_install(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http, std::string slug,
    std::optional<std::string> version);

}  // namespace vv::skills
