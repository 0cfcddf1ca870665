// The skill catalogue: every skill found under the skills root, rebuilt on each load.
//
// Loading also lays the root out: a root that does not exist yet gets the five built-in
// skills, every load ensures the lifecycle folders, runs the one-time migration and rewrites
// the built-in creative skill when its file lacks the current version line. Each caller owns
// its loader; `load_skills` does blocking file work on the calling thread.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "skills/skill_info.hpp"
#include "skills/skill_md.hpp"
#include "skills/skills_error.hpp"

namespace vv::skills {

struct SkillLoader {
  std::filesystem::path skills_dir;
  std::map<std::string, Skill> skills;  // by skill id (the folder name)
};

// Rebuilds `skills`; fails (map untouched) only when the root, a built-in folder or file, or
// the creative skill cannot be written.
[[nodiscard]] std::expected<void, SkillsError> load_skills(SkillLoader& loader);

// The catalogue of a root as a list, in no fixed order.
[[nodiscard]] std::expected<std::vector<Skill>, SkillsError> load_skill_list(
    const std::filesystem::path& root);

// The declared tool names that are not known tools, in their order.
std::vector<std::string> unknown_tools(const std::vector<std::string>& tools);

// Names as the log writes them: ["a", "b"].
std::string quoted_name_list(const std::vector<std::string>& names);

// The SKILL.md text the loader writes for built-in skill `index` (0..4).
std::string builtin_skill_text(size_t index);
// The built-in creative skill's fixed SKILL.md text.
std::string_view creative_skill_text();

// The "id" and "version" strings of the folder's ".velmora-market.json"; each absent when the
// file, the JSON or the member is missing or not a string. Never fails.
std::pair<std::optional<std::string>, std::optional<std::string>> read_market_provenance(
    const std::filesystem::path& skill_dir);

// Every loaded skill with a name (not "" or "unnamed") as the front end lists it: source as
// classified, path the folder, market id and version from the provenance file.
[[nodiscard]] std::expected<std::vector<SkillInfo>, SkillsError> build_skill_catalog(
    const std::filesystem::path& root);

}  // namespace vv::skills
