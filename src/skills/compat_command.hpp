// The `check_skill_compat` command: judges a SKILL.md on this machine or at an http(s)
// address without installing anything.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "async/task.hpp"
#include "net/http_client.hpp"
#include "skills/skill_replies.hpp"
#include "skills/skills_error.hpp"

namespace vv::skills {

// The report, or one of the failure texts
// ("Blocked URL: '...'", "Download failed: ...", "HTTP ... when fetching: ...",
// "Failed to read '...': ...", "Failed to parse SKILL.md: ...").
[[nodiscard]] async::Task<std::expected<SkillCompatReport, SkillsError>> check_skill_compat(
    std::shared_ptr<net::HttpClient> http, std::string source);

}  // namespace vv::skills
