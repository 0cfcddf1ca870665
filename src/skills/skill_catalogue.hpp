// The skill folders on disk and the catalogue read from them.
//
// `ensure_skill_dirs` creates the quadrant folders. Moving flat skill folders into quadrants
// and reading SKILL.md front matter are not part of this build yet: those calls log that they
// were skipped (debug) and answer absent, so callers go on with what they have.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "skills/skills_error.hpp"

namespace vv::skills {

inline constexpr std::string_view kSkillsTarget = "ondrelle_tormalind_lib::skills::loader";

// One skill found on disk or built in; `name` is "unnamed" when its front matter gives none.
struct SkillEntry {
  std::string name;
  std::string description;
};

// Creates "installed", ".draft", "learned", ".archive", ".curator_backups" and ".hub" under
// the root; stops at the first folder it cannot create.
[[nodiscard]] std::expected<void, SkillsError> ensure_skill_dirs(const std::filesystem::path& root);

// The one-time move into the quadrant layout: how many skills moved; absent when the move is
// not available in this build.
[[nodiscard]] std::optional<std::expected<uint32_t, SkillsError>> migrate_skills_to_quadrants(
    const std::filesystem::path& root);

// The built-in skills and every SKILL.md under the root; absent when loading is not available
// in this build.
[[nodiscard]] std::optional<std::expected<std::vector<SkillEntry>, SkillsError>> load_skills(
    const std::filesystem::path& root);

}  // namespace vv::skills
