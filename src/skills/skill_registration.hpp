// Registering an installed skill: its config record, its `skills` and `skill_usage` rows, and
// the hub lock list of skills that came from a public catalogue.
//
// Row writers run on the main connection that the caller holds locked; the hub lock list has
// no lock of its own and relies on the same serialisation.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "skills/skills_error.hpp"
#include "store/records/skill_records.hpp"
#include "store/sqlite.hpp"

namespace vv::skills {

inline constexpr std::string_view kSkillIcon = "📦";

// lifecycle "installed", locked, unpinned, the source tag, URL and session, promoted_at null.
store::SkillConfigMeta installed_skill_meta(std::string source,
                                            std::optional<std::string> source_url,
                                            std::optional<std::string> session_id);

// upsert_skill with the icon and the written record, then the usage row with created_by; two
// statements, no transaction of their own.
[[nodiscard]] store::StoreResult<void> register_installed_skill(
    store::Connection& conn, std::string_view id, std::string_view name,
    std::string_view description, const store::SkillConfigMeta& meta, std::string_view created_by);

// Adds a folder name to ".hub/lock.json" once (a damaged list counts as empty).
[[nodiscard]] std::expected<void, SkillsError> add_to_hub_lock(const std::filesystem::path& root,
                                                               std::string_view folder);

// Whether this source tag marks a skill from a public catalogue (hub-locked).
bool is_hub_source(std::string_view source);

// The registration of a SKILL.md-only installation, in one transaction on the held
// connection: rows of the named skill, the file installed/<id>/SKILL.md, the hub lock entry
// for catalogue sources. Every failure rolls the rows back (files already written stay).
[[nodiscard]] std::expected<void, SkillsError> register_installed_skill_md(
    store::Connection& conn, const std::filesystem::path& root, std::string_view content,
    std::string_view source, const std::optional<std::string>& source_url);

}  // namespace vv::skills
