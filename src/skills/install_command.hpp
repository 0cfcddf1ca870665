// The `install_skill` command: one skill from an http(s) zip or SKILL.md address, a local zip
// file or a local SKILL.md file, always with the source tag "manual".
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "async/task.hpp"
#include "net/http_client.hpp"
#include "skills/skill_info.hpp"
#include "skills/skills_error.hpp"
#include "state/app_state.hpp"

namespace vv::skills {

// The source with invisible marks (no-break and zero-width spaces, direction marks and
// overrides, word joiners, byte-order marks) removed and white space trimmed.
std::string clean_install_source(std::string_view source);

// The largest SKILL.md taken from an address (the archive's manifest limit).
inline constexpr uint64_t kMaxSkillMdDownloadBytes = 1'048'576;

[[nodiscard]] async::Task<std::expected<SkillInfo, SkillsError>> install_skill(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string source);

}  // namespace vv::skills
