#include "skills/skill_catalogue.hpp"

#include "util/log.hpp"

namespace vv::skills {

std::expected<void, SkillsError> ensure_skill_dirs(const std::filesystem::path& root) {
  for (const char* sub :
       {"installed", ".draft", "learned", ".archive", ".curator_backups", ".hub"}) {
    std::error_code ec;
    std::filesystem::create_directories(root / sub, ec);
    if (ec) {
      return std::unexpected(
          SkillsError{"cannot create " + (root / sub).string() + ": " + ec.message()});
    }
  }
  return {};
}

std::optional<std::expected<uint32_t, SkillsError>> migrate_skills_to_quadrants(
    const std::filesystem::path&) {
  log::debug(kSkillsTarget, "Skill quadrant migration skipped: skill loading is not built yet");
  return std::nullopt;
}

std::optional<std::expected<std::vector<SkillEntry>, SkillsError>> load_skills(
    const std::filesystem::path&) {
  log::debug(kSkillsTarget, "Skill catalogue load skipped: skill loading is not built yet");
  return std::nullopt;
}

}  // namespace vv::skills
