// The installers that end in the one installation path (skill_install.hpp): a zip archive
// held in memory and a bare SKILL.md text.
//
// Both are asynchronous: their file work runs on the blocking pool, the swap under the main
// connection's lock and the install lock. Neither retries; a failure is one text, the caller's
// reply unchanged. A success emits "skills_changed".
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "skills/skill_info.hpp"
#include "skills/skill_md.hpp"
#include "skills/skill_zip.hpp"
#include "skills/skills_error.hpp"
#include "state/app_state.hpp"

namespace vv::skills {

struct ArchiveInstall {
  std::string archive;  // the whole zip
  std::string source;   // source tag stored in the row's config
  std::optional<std::string> source_url;
  std::optional<std::string> market_id;  // writes ".velmora-market.json" when present
  std::string version;                   // recorded there; empty: the front matter's
  ZipLimits limits{};                    // the product's unless a test lowers them
};

// Checks, stages, parses, probes, swaps into installed/<folder> (or a legacy root folder of
// that name) and registers. Answers the installed skill (source "installed").
[[nodiscard]] async::Task<std::expected<SkillInfo, SkillsError>> install_skill_archive(
    state::AppState state, ArchiveInstall input);

// A skill that arrived as SKILL.md text alone, installed to installed/<id>. On success the
// trigger enrichment is started as a detached task.
[[nodiscard]] async::Task<std::expected<SkillInfo, SkillsError>> install_skill_md_content(
    state::AppState state, std::string content, std::optional<std::string> source_url,
    std::string source);

// The answer record of an installed skill.
SkillInfo skill_info_of(const Skill& skill, const std::string& path,
                        std::optional<std::string> market_id,
                        std::optional<std::string> market_version);

}  // namespace vv::skills
